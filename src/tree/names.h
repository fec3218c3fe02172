// How database and table names become paths of the backup tree.
//
// A database's directory is its name, and a table's file is its name followed
// by ".sql", a first "_" (the prefix of the tree's own files) written as
// "@5F" and a first "@" as "@40". Names that cannot be a path that way (those
// with a slash, a line feed or a carriage return, and the databases "." and
// "..") are written escaped instead: every "@", "/", line feed and carriage
// return as "@" and two capital hex digits ("@40", "@2F", "@0A", "@0D"), a
// first "_" or "." as "@5F" or "@2E", a last space as "@20", and a space
// added at the end. The server refuses database and table names that end in
// white space (a name that does anyway, from a directory made by hand in its
// data directory, is escaped too), so no name written the plain way ends in
// a space: a directory or file stem that does is an escaped name, and every
// name written before escaping existed reads back as it did.
//
// Names that no table file can have, for files of the tree's own: those not
// ending in ".sql", those beginning with "_", and stems that begin with "@"
// followed by anything but "5F" or "40" and do not end in a space.
#pragma once

#include <string>
#include <string_view>

namespace corvane::tree {

// Names that can be a single path component as they are: not empty, no
// slash, line feed or carriage return, neither "." nor "..". A file name
// read from a tree (of the marker's digests, say) is checked with it.
bool isUsableDatabaseName(std::string_view name);
bool isUsableTableName(std::string_view name);
// The message for an empty database name, the only one without a directory
// (see databaseDirName).
std::string unusableDatabaseNameMessage(std::string_view name);

// The directory name of database `database` in the tree (see above).
std::string databaseDirName(std::string_view database);
// The database name back from a directory name.
std::string databaseNameFromDir(std::string_view dirName);

// The file name of a table's file (see above).
std::string tableFileName(std::string_view table);
// The table name back from a table file name (with or without ".sql").
std::string tableNameFromFile(std::string_view fileName);

// `name` in backticks for a comment line of a file the export writes: as it
// is, except that a name with a line feed or carriage return has those, and
// its backslashes, written as "\n", "\r" and "\\", so that it cannot end the
// comment line.
std::string commentName(std::string_view name);

}  // namespace corvane::tree
