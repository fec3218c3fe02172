// The context a view, routine, trigger or event was created in: the client
// character set, the connection collation and, but for views, the database
// collation of that moment. They decide how its text was read and how its
// literals, parameters and variables compare and count, so that a restore
// creates the object in the same context.
#pragma once

#include <string>
#include <string_view>

#include "dbutil/database.h"
#include "dbutil/error.h"

namespace corvane::exporter {

// As the last columns of SHOW CREATE report it.
struct ObjectContext {
  std::string client;             // character_set_client
  std::string connection;         // collation_connection
  std::string databaseCollation;  // at its creation; empty for a view
};

// Whether the text of the object must be read in its client character set
// (see rawTextQuery): the files hold the bytes that the server must get
// under the context they set, and only utf8mb4 is what SHOW CREATE gives.
bool needsRawText(const ObjectContext& context);

// `show` (a SHOW CREATE statement) so that the server returns every text
// unconverted, in the character set the object's text was sent in.
std::string rawTextQuery(std::string_view show);

// The statements that set an object's context before its CREATE statement,
// and those that set the file's own back after it (SET NAMES utf8mb4; the
// database's collation `currentCollation`), each without terminator and
// joined by ";\n". Both empty when the context is the file's: client
// character set utf8mb4, connection collation utf8mb4_general_ci, and no
// database collation or `currentCollation`. The database's collation is set
// by ALTER DATABASE without a name: the file's database is the current one.
struct ContextStatements {
  std::string before;
  std::string after;
};
Result<ContextStatements> contextStatements(const ObjectContext& context,
                                            std::string_view currentCollation);

// The current default collation of database `database`.
Result<std::string> currentDatabaseCollation(dbutil::Database& db, const std::string& database);

}  // namespace corvane::exporter
