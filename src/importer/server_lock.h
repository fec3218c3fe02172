// The server-side named lock an import holds on each database it loads, so
// that two imports of one database into one server never run side by side.
#pragma once

#include <string>
#include <string_view>

namespace corvane::importer {

// The prefix of every import lock's name; the 48 hex digits that follow are
// the start of SHA2(name, 256) of the database name, lowercased where the
// server's lower_case_table_names is 1 or 2 (there "Shop" and "shop" are one
// database). The whole name has 63 characters.
inline constexpr std::string_view kImportLockPrefix = "corvane-import:";

// An SQL expression, evaluated by the server, that gives the lock name of
// `database` (its bytes are sent as a hexadecimal literal).
std::string importLockNameSql(std::string_view database);

}  // namespace corvane::importer
