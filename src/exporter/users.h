// The accounts file `_users.sql` at the tree's top: every account and role of
// the server with its grants, as statements that create what is missing and
// add the grants to what exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::exporter {

// The file's name at the tree's top.
inline constexpr std::string_view kUsersFileName = "_users.sql";

// An account or a role as mysql.user lists it (a role has the empty host).
struct Account {
  std::string user;
  std::string host;
  bool role = false;

  // The role every account holds; the server has it always.
  bool isPublic() const { return role && user == "PUBLIC"; }
  // How SHOW GRANTS and SHOW CREATE USER name it: `user`@`host`, `role`, or
  // PUBLIC.
  std::string sqlName() const;
  // How messages name it: 'user'@'host', or 'role'.
  std::string label() const;
};

// Whether the export leaves the account out: the accounts the server makes
// for itself.
bool isServerAccount(const Account& account);

// What the file holds for one account.
struct AccountStatements {
  Account account;
  std::string create;                     // empty for PUBLIC, which cannot be created
  std::vector<std::string> grants;        // without the ";"
  std::vector<std::string> defaultRoles;  // SET DEFAULT ROLE statements
};

// The CREATE USER statement that SHOW CREATE USER gave, made to leave an
// existing account alone: "CREATE USER IF NOT EXISTS ...". Nothing when the
// text does not begin with "CREATE USER ".
std::optional<std::string> createIfMissing(std::string_view showCreateUser);

// What a line of SHOW GRANTS FOR `account` adds to the file.
struct GrantLine {
  enum class Kind { kGrant, kDefaultRole, kOther };
  Kind kind = Kind::kOther;  // kOther: the line is not the account's own
  std::string statement;
};

// A GRANT line of the account as a statement that only adds privileges:
// the part up to the grantee, and WITH GRANT OPTION or WITH ADMIN OPTION where
// the line has them. The rest of a global grant (IDENTIFIED BY PASSWORD,
// REQUIRE, the resource limits) belongs to the account, whose CREATE USER
// carries it: replayed, it would change an existing account. A line that names
// another grantee (SHOW GRANTS of a role lists the grants of the roles it
// holds) is kOther; so is anything else that is neither a GRANT nor a SET
// DEFAULT ROLE of the account.
GrantLine replayableGrant(std::string_view line, const Account& account);

// The whole file's content without the trailer: every CREATE first, then every
// grant (a grant of a role needs the role), then the default roles (which
// need the grant of the role), each in the order of `accounts`.
std::string formatUsersFile(const std::vector<AccountStatements>& accounts);

}  // namespace corvane::exporter
