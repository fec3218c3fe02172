// The accounts file's statements made from what SHOW CREATE USER and SHOW
// GRANTS print, and the account's own privileges read from SHOW GRANTS.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exporter/users.h"
#include "exporter/visibility.h"

namespace corvane::exporter {
namespace {

// The user account of most cases; each replayed line must name exactly this grantee, `app`@`%`, so
// lines for `app`@`localhost` or `app`@`%x` count as other grantees.
const Account kUser{.user = "app", .host = "%", .role = false};
// A role with the same name as kUser and no host: its grantee is just `app`, which starts the
// user's `app`@`%`, so a prefix match alone would wrongly take the user's lines as the role's.
const Account kRole{.user = "app", .host = "", .role = true};
// PUBLIC as a role: its lines end in an unquoted "TO PUBLIC", and isServerAccount does not count
// it as one of the server's own accounts.
const Account kPublic{.user = "PUBLIC", .host = "", .role = true};

// Each line of SHOW GRANTS as the file replays it: only the privileges and the
// grant option are kept, what would change an existing account is not, and
// lines of other grantees are passed over.
TEST(UsersFileTest, GrantLinesReplayOnlyTheirPrivileges) {
  using Kind = GrantLine::Kind;
  // One SHOW GRANTS line, the account whose SHOW GRANTS printed it, and the expected kind and
  // statement; every kOther case expects an empty statement.
  struct Case {
    Account account;
    std::string line;
    Kind kind;
    std::string statement;
  } cases[] = {
      {kUser,
       "GRANT USAGE ON *.* TO `app`@`%` IDENTIFIED BY PASSWORD "
       "'*2B602296A79E0A8784ACC5C88D92E46588CCA3C3' REQUIRE SSL WITH MAX_USER_CONNECTIONS 3",
       Kind::kGrant, "GRANT USAGE ON *.* TO `app`@`%`"},
      {kUser, "GRANT SELECT ON *.* TO `app`@`%` WITH GRANT OPTION MAX_QUERIES_PER_HOUR 5",
       Kind::kGrant, "GRANT SELECT ON *.* TO `app`@`%` WITH GRANT OPTION"},
      {kUser,
       "GRANT USAGE ON *.* TO `app`@`%` IDENTIFIED VIA ed25519 USING 'x WITH GRANT OPTION' "
       "REQUIRE SUBJECT '/CN= WITH ADMIN OPTION'",
       Kind::kGrant, "GRANT USAGE ON *.* TO `app`@`%`"},
      {kUser, "GRANT SELECT (`a`, `id`), UPDATE (`b`) ON `db`.`t` TO `app`@`%`", Kind::kGrant,
       "GRANT SELECT (`a`, `id`), UPDATE (`b`) ON `db`.`t` TO `app`@`%`"},
      {kUser, "GRANT EXECUTE ON PROCEDURE `db`.`p` TO `app`@`%` WITH GRANT OPTION", Kind::kGrant,
       "GRANT EXECUTE ON PROCEDURE `db`.`p` TO `app`@`%` WITH GRANT OPTION"},
      {kUser, "GRANT `app` TO `app`@`%` WITH ADMIN OPTION", Kind::kGrant,
       "GRANT `app` TO `app`@`%` WITH ADMIN OPTION"},
      {kUser, "GRANT PROXY ON `u`@`h` TO `app`@`%`", Kind::kGrant,
       "GRANT PROXY ON `u`@`h` TO `app`@`%`"},
      {kUser, "SET DEFAULT ROLE `app` FOR `app`@`%`", Kind::kDefaultRole,
       "SET DEFAULT ROLE `app` FOR `app`@`%`"},
      {kUser, "GRANT USAGE ON *.* TO `app`@`localhost`", Kind::kOther, ""},
      {kUser, "GRANT USAGE ON *.* TO `app`@`%x`", Kind::kOther, ""},
      {kUser, "SET DEFAULT ROLE `app` FOR `other`@`%`", Kind::kOther, ""},
      // A role's name is the start of a user's name of the same letters.
      {kRole, "GRANT SELECT ON `db`.* TO `app`@`%`", Kind::kOther, ""},
      {kRole, "GRANT `r3` TO `app`", Kind::kGrant, "GRANT `r3` TO `app`"},
      // SHOW GRANTS of a role lists the grants of the roles it holds too.
      {kRole, "GRANT USAGE ON *.* TO `r3`", Kind::kOther, ""},
      {kPublic, "GRANT SELECT ON `db`.* TO PUBLIC", Kind::kGrant,
       "GRANT SELECT ON `db`.* TO PUBLIC"},
      {kUser, "REVOKE ALL", Kind::kOther, ""},
  };
  // For example, the MAX_QUERIES_PER_HOUR line keeps "WITH GRANT OPTION" and loses the limit, and
  // the ed25519 line shows that option words inside quoted strings are not read as options.
  for (const Case& c : cases) {
    GrantLine got = replayableGrant(c.line, c.account);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.statement, c.statement) << c.line;
  }
}

// createIfMissing puts IF NOT EXISTS after CREATE USER and keeps the rest as it is, the hash and
// ACCOUNT LOCK included; any statement other than a CREATE gives nullopt.
TEST(UsersFileTest, AccountsThenGrantsThenDefaultRoles) {
  EXPECT_EQ(createIfMissing("CREATE USER `a`@`%` IDENTIFIED BY PASSWORD '*AB' ACCOUNT LOCK"),
            "CREATE USER IF NOT EXISTS `a`@`%` IDENTIFIED BY PASSWORD '*AB' ACCOUNT LOCK");
  EXPECT_EQ(createIfMissing("ALTER USER `a`@`%`"), std::nullopt);
  // mariadb.sys@localhost is one of the server's own accounts; root@localhost and PUBLIC are not.
  EXPECT_TRUE(isServerAccount({.user = "mariadb.sys", .host = "localhost", .role = false}));
  EXPECT_FALSE(isServerAccount({.user = "root", .host = "localhost", .role = false}));
  EXPECT_FALSE(isServerAccount(kPublic));
  EXPECT_EQ(kUser.label(), "'app'@'%'");
  // label quotes user and host in single quotes with a backslash before a quote and \x0a for a
  // newline: "o'k\n" becomes 'o\'k\x0a'.
  EXPECT_EQ((Account{.user = "o'k\n", .host = "h", .role = false}).label(), "'o\\'k\\x0a'@'h'");

  // PUBLIC comes first and has an empty create, the case of an account that gets grants but no
  // creating statement.
  std::vector<AccountStatements> accounts = {
      {.account = kPublic,
       .create = "",
       .grants = {"GRANT SELECT ON `db`.* TO PUBLIC"},
       .defaultRoles = {}},
      {.account = kRole,
       .create = "CREATE ROLE IF NOT EXISTS `app`",
       .grants = {"GRANT SELECT ON `db`.* TO `app`"},
       .defaultRoles = {}},
      {.account = kUser,
       .create = "CREATE USER IF NOT EXISTS `app`@`%`",
       .grants = {"GRANT `app` TO `app`@`%`", "GRANT USAGE ON *.* TO `app`@`%`"},
       .defaultRoles = {"SET DEFAULT ROLE `app` FOR `app`@`%`"}},
  };
  // The file takes every create of every account first, then every grant, then every default role,
  // each ending in ";" and each section after a blank line and its heading; PUBLIC's empty create
  // gives no line, and the role's and user's creates come before any grant that names them.
  EXPECT_EQ(formatUsersFile(accounts),
            "-- Accounts and grants\n"
            "\n"
            "-- Accounts and roles\n"
            "CREATE ROLE IF NOT EXISTS `app`;\n"
            "CREATE USER IF NOT EXISTS `app`@`%`;\n"
            "\n"
            "-- Grants\n"
            "GRANT SELECT ON `db`.* TO PUBLIC;\n"
            "GRANT SELECT ON `db`.* TO `app`;\n"
            "GRANT `app` TO `app`@`%`;\n"
            "GRANT USAGE ON *.* TO `app`@`%`;\n"
            "\n"
            "-- Default roles\n"
            "SET DEFAULT ROLE `app` FOR `app`@`%`;\n");
}

// A doubled backtick in a quoted name is undone, so `sh``op` gives the database sh`op; the
// privileges come back as a set of names.
TEST(VisibilityTest, GrantLinesParseIntoLevelsAndPrivileges) {
  using Level = PrivilegeGrant::Level;
  auto grant = parsePrivilegeGrant("GRANT SELECT, SHOW VIEW ON `sh``op`.* TO `u`@`%`");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->level, Level::kDatabase);
  EXPECT_EQ(grant->database, "sh`op");
  EXPECT_EQ(grant->privileges, (std::set<std::string, std::less<>>{"SELECT", "SHOW VIEW"}));

  // Column privileges are left out of the set, only TRIGGER stays, and the " ON " inside the
  // column name `a ON b` is not taken as the ON clause, so the table is still t.
  grant = parsePrivilegeGrant(
      "GRANT SELECT (`a ON b`, `c`), TRIGGER ON `db`.`t` TO `u`@`%` WITH GRANT OPTION");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->level, Level::kTable);
  EXPECT_EQ(grant->table, "t");
  EXPECT_EQ(grant->privileges, (std::set<std::string, std::less<>>{"TRIGGER"}));

  grant = parsePrivilegeGrant("GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost`");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->level, Level::kGlobal);

  // Role grants, PROXY, routine grants and default-role lines give no grant to parse.
  for (const char* other :
       {"GRANT `r` TO `u`@`%`", "GRANT PROXY ON ``@`%` TO `root`@`h`",
        "GRANT EXECUTE ON PROCEDURE `db`.`p` TO `u`@`%`", "SET DEFAULT ROLE `r` FOR `u`@`%`"}) {
    EXPECT_FALSE(parsePrivilegeGrant(other)) << other;
  }

  // The patterns follow LIKE: "_" matches one character, "%" any run including none, a backslash
  // makes "_" literal, case counts, and the whole name must match, so "shop" does not match
  // "shop2".
  struct Pattern {
    const char* pattern;
    const char* name;
    bool matches;
  } patterns[] = {
      {"shop", "shop", true},    {"shop", "Shop", false},  {"sh_p", "shop", true},
      {"sh\\_p", "shop", false}, {"sh\\_p", "sh_p", true}, {"s%", "shop", true},
      {"%p", "sho", false},      {"%", "", true},          {"shop", "shop2", false},
  };
  for (const Pattern& p : patterns) {
    EXPECT_EQ(matchesDatabasePattern(p.pattern, p.name), p.matches) << p.pattern << " " << p.name;
  }
}

// Which kinds of objects an account may not see all of, by the grants of
// the session (its own, its role's, PUBLIC's).
TEST(VisibilityTest, HiddenKindsFollowThePrivileges) {
  // Joins the file names of the kinds hidden in database "shop", each followed by a space, so an
  // empty string means the account sees every kind.
  auto kinds = [](const std::vector<std::string>& lines, const std::vector<std::string>& tables) {
    std::string out;
    for (const HiddenKind& k : hiddenKinds(AccountPrivileges(lines), "shop", tables)) {
      out += std::string(k.file) + " ";
    }
    return out;
  };
  // Two tables, so that TRIGGER on one of them differs from TRIGGER on each.
  const std::vector<std::string> tables = {"t", "u"};
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string hidden;
  } cases[] = {
      {"SELECT on the database alone",
       {"GRANT USAGE ON *.* TO `b`@`%`", "GRANT SELECT ON `shop`.* TO `b`@`%`"},
       "_views.sql _routines.sql _triggers.sql _events.sql "},
      {"every privilege on the server", {"GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost`"}, ""},
      {"global SELECT reads mysql.proc",
       {"GRANT SELECT, SHOW VIEW, TRIGGER, EVENT ON *.* TO `b`@`%`"},
       ""},
      {"through a role and a pattern",
       {"GRANT `r` TO `b`@`%`", "GRANT SELECT ON `shop`.* TO `b`@`%`",
        "GRANT SHOW VIEW, EVENT ON `sh_p`.* TO `r`", "GRANT TRIGGER ON `shop`.`t` TO `r`",
        "GRANT TRIGGER ON `shop`.`u` TO `r`", "GRANT SELECT ON `mysql`.`proc` TO `r`"},
       ""},
      {"every privilege on the database, SELECT on mysql",
       {"GRANT ALL PRIVILEGES ON `shop`.* TO `b`@`%`", "GRANT SELECT ON `mysql`.* TO `b`@`%`"},
       ""},
      {"TRIGGER on one table of two",
       {"GRANT SELECT ON *.* TO `b`@`%`", "GRANT SHOW VIEW, EVENT ON `shop`.* TO `b`@`%`",
        "GRANT TRIGGER ON `shop`.`t` TO `b`@`%`"},
       "_triggers.sql "},
      {"another database's privileges",
       {"GRANT ALL PRIVILEGES ON `shop2`.* TO `b`@`%`", "GRANT TRIGGER ON `shop`.`t` TO `b`@`%`",
        "GRANT SELECT (`c`) ON `mysql`.`proc` TO `b`@`%`"},
       "_views.sql _routines.sql _triggers.sql _events.sql "},
  };
  // The role's grants count and `sh_p` matches shop; a grant on shop2, a column grant on
  // mysql.proc or TRIGGER on only t of t and u do not cover shop.
  for (const Case& c : cases) EXPECT_EQ(kinds(c.lines, tables), c.hidden) << c.name;
}

}  // namespace
}  // namespace corvane::exporter
