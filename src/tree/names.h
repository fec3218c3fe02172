// How database and table names become paths of the backup tree.
#pragma once

#include <string>
#include <string_view>

namespace corvane::tree {

// Names that can become a directory (database) or a file stem (table): not
// empty, no slash, line feed or carriage return; a database name moreover
// neither "." nor "..".
bool isUsableDatabaseName(std::string_view name);
bool isUsableTableName(std::string_view name);
// The message for a database name that isUsableDatabaseName refuses (the
// export's and the import's).
std::string unusableDatabaseNameMessage(std::string_view name);

// The file name of a table's file: the name followed by ".sql". A name that
// begins with "_" (the prefix of the tree's own files) or "@" gets that first
// character written as "@5F" or "@40", so that every table has a file of its
// own that the import treats as a table file.
std::string tableFileName(std::string_view table);
// The table name back from a table file name (with or without ".sql").
std::string tableNameFromFile(std::string_view fileName);

}  // namespace corvane::tree
