// What the exporting account may see: the catalogue lists only the views,
// routines, triggers and events that the connected account may read, and
// lists nothing and says nothing about the others. These helpers tell from
// the account's own privileges (SHOW GRANTS of the session: its grants, its
// active role's and PUBLIC's) whether it sees every one of a kind.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::exporter {

// One line of SHOW GRANTS that grants privileges on the whole server, a
// database (a LIKE pattern, as grants take them) or a table. Column grants
// are left out of `privileges`; routine, proxy and role grants are not
// privilege grants.
struct PrivilegeGrant {
  enum class Level { kGlobal, kDatabase, kTable };
  Level level = Level::kGlobal;
  std::string database;
  std::string table;
  std::set<std::string, std::less<>> privileges;  // upper case, e.g. "SHOW VIEW"
};

// The grant of a SHOW GRANTS line, or nothing for any other line.
std::optional<PrivilegeGrant> parsePrivilegeGrant(std::string_view line);

// Whether `name` matches the database pattern of a grant: "_" any one
// character, "%" any run, "\" takes the next character as it is.
bool matchesDatabasePattern(std::string_view pattern, std::string_view name);

// The privileges of an account, from its grant lines.
class AccountPrivileges {
 public:
  explicit AccountPrivileges(const std::vector<std::string>& grantLines);
  // Whether `privilege` is granted on the whole server or on `database`.
  bool onDatabase(std::string_view privilege, std::string_view database) const;
  // The same, or on the table itself.
  bool onTable(std::string_view privilege, std::string_view database, std::string_view table) const;

 private:
  std::vector<PrivilegeGrant> grants_;
};

// A kind of object that the catalogue lists only in part to an account
// without the privileges: its name in the warning, its file, and what reading
// all of them needs.
struct HiddenKind {
  std::string_view what;   // "stored routine"
  std::string_view file;   // "_routines.sql"
  std::string_view needs;  // "the SELECT privilege on mysql.proc"
};

// The kinds of objects of `database` that the account may not see all of,
// given the database's base tables (for the triggers, which need the
// TRIGGER privilege on their table).
std::vector<HiddenKind> hiddenKinds(const AccountPrivileges& privileges, std::string_view database,
                                    const std::vector<std::string>& tables);

}  // namespace corvane::exporter
