// The accounts file: reading the accounts, roles and grants from the server
// and writing them as statements that replay on another server.
#include "exporter/users.h"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "exporter/exporter.h"
#include "tree/hashed_file.h"
#include "tree/temporary.h"

namespace corvane::exporter {
namespace {

// The head of the file, which tree/verify.h knows as the accounts file's.
constexpr std::string_view kHead = "-- Accounts and grants\n";

// An account the server lists but cannot show: a host-name account while the
// server skips name resolution, say (1133 from SHOW CREATE USER, 1141 from
// SHOW GRANTS).
constexpr unsigned kCannotShowUser = 1133;
constexpr unsigned kCannotShowGrants = 1141;

// The errors of an account that may not read the mysql tables: access to
// the database or to a table denied, or a privilege missing.
bool isAccessDenied(const Error& error) {
  unsigned n = error.serverNumber();
  return n == 1044 || n == 1142 || n == 1227;
}

Error privilegeError(const Error& cause) {
  return Error::Wrap(
      "the account cannot read the accounts and their grants (it needs the SELECT privilege on "
      "the mysql database: GRANT SELECT ON mysql.* TO ...): ",
      cause);
}

// The words of `text` outside quoted strings ('...' and "..." with doubled
// quotes and backslash escapes, and `...`), in upper case.
std::vector<std::string> wordsOutsideQuotes(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  auto endWord = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      endWord();
      const size_t end = afterQuoted(text, i);
      if (end == std::string_view::npos) break;
      i = end - 1;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '(' || c == ')') {
      endWord();
      continue;
    }
    word += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  endWord();
  return words;
}

bool holdsWords(const std::vector<std::string>& words, std::string_view first,
                std::string_view second) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == first && words[i + 1] == second) return true;
  }
  return false;
}

// Where " <keyword> <name>" ends in `line` (the name followed by the end or a
// space), or npos.
size_t endOfClause(std::string_view line, std::string_view keyword, std::string_view name) {
  const std::string clause = fmt::format(" {} {}", keyword, name);
  for (size_t at = line.find(clause); at != line.npos; at = line.find(clause, at + 1)) {
    size_t end = at + clause.size();
    if (end == line.size() || line[end] == ' ') return end;
  }
  return std::string_view::npos;
}

}  // namespace

std::string Account::sqlName() const {
  if (isPublic()) return "PUBLIC";
  if (role) return quoteIdent(user);
  return quoteIdent(user) + "@" + quoteIdent(host);
}

std::string Account::label() const {
  auto quoted = [](std::string_view s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  };
  return printableName(role ? quoted(user) : quoted(user) + "@" + quoted(host));
}

// mariadb.sys owns the server's views of the mysql tables; the server's
// installation and upgrade make it, with the privileges they need, whatever
// the name of the host. PUBLIC is not left out: the server has it always, so
// it gets no CREATE, but what was granted to it is the operator's. The
// accounts that the installation makes for the administrator (root, and the
// anonymous ones) are the operator's to keep or drop, so they are kept.
bool isServerAccount(const Account& account) {
  return !account.role && account.user == "mariadb.sys";
}

std::optional<std::string> createIfMissing(std::string_view showCreateUser) {
  constexpr std::string_view kCreateUser = "CREATE USER ";
  if (!showCreateUser.starts_with(kCreateUser)) return std::nullopt;
  return fmt::format("CREATE USER IF NOT EXISTS {}", showCreateUser.substr(kCreateUser.size()));
}

GrantLine replayableGrant(std::string_view line, const Account& account) {
  const std::string name = account.sqlName();
  if (line.starts_with("SET DEFAULT ROLE ")) {
    std::string suffix = " FOR " + name;
    if (!line.ends_with(suffix)) return {};
    return {GrantLine::Kind::kDefaultRole, std::string(line)};
  }
  if (!line.starts_with("GRANT ")) return {};
  size_t end = endOfClause(line, "TO", name);
  if (end == line.npos) return {};
  std::string statement(line.substr(0, end));
  const std::vector<std::string> tail = wordsOutsideQuotes(line.substr(end));
  if (holdsWords(tail, "GRANT", "OPTION")) statement += " WITH GRANT OPTION";
  if (holdsWords(tail, "ADMIN", "OPTION")) statement += " WITH ADMIN OPTION";
  return {GrantLine::Kind::kGrant, std::move(statement)};
}

std::string formatUsersFile(const std::vector<AccountStatements>& accounts) {
  std::string out(kHead);
  out += "\n-- Accounts and roles\n";
  for (const AccountStatements& a : accounts) {
    if (!a.create.empty()) fmt::format_to(std::back_inserter(out), "{};\n", a.create);
  }
  out += "\n-- Grants\n";
  for (const AccountStatements& a : accounts) {
    for (const std::string& grant : a.grants)
      fmt::format_to(std::back_inserter(out), "{};\n", grant);
  }
  out += "\n-- Default roles\n";
  for (const AccountStatements& a : accounts) {
    for (const std::string& set : a.defaultRoles) {
      fmt::format_to(std::back_inserter(out), "{};\n", set);
    }
  }
  return out;
}

Result<std::vector<AccountStatements>> Exporter::readAccounts() {
  auto rows = db_.Query("SELECT User, Host, is_role FROM mysql.user");
  if (!rows) {
    if (isAccessDenied(rows.error())) return Fail(privilegeError(rows.error()));
    return Wrapped("listing the accounts: ", rows.error());
  }
  std::vector<Account> accounts;
  while (rows->Next()) {
    Account a;
    std::string isRole;
    CORVANE_TRY(rows->Scan(a.user, a.host, isRole));
    a.role = isRole == "Y";
    if (!isServerAccount(a)) accounts.push_back(std::move(a));
  }
  if (auto st = rows->Err(); !st) {
    if (isAccessDenied(st.error())) return Fail(privilegeError(st.error()));
    return Wrapped("listing the accounts: ", st.error());
  }
  rows->Release();
  // Byte order of user, then host: the same accounts give the same file.
  std::sort(accounts.begin(), accounts.end(), [](const Account& a, const Account& b) {
    return std::tie(a.user, a.host) < std::tie(b.user, b.host);
  });

  std::vector<AccountStatements> out;
  for (const Account& account : accounts) {
    CORVANE_TRY(checkInterrupted());
    AccountStatements statements{
        .account = account, .create = {}, .grants = {}, .defaultRoles = {}};
    // A failure to show the account: left out with a warning when the server
    // cannot show it, the end of the run otherwise.
    auto shown = [&](Status st, std::string_view what) -> Result<bool> {
      if (st) return true;
      unsigned n = st.error().serverNumber();
      if (n == kCannotShowUser || n == kCannotShowGrants) {
        tracker().Warn("warning: account {}: the server cannot show it ({}); it is left out of {}",
                       account.label(), printableText(st.error().message()), kUsersFileName);
        return false;
      }
      if (isAccessDenied(st.error())) return Fail(privilegeError(st.error()));
      return Wrapped(fmt::format("{} {}: ", what, account.label()), st.error());
    };
    if (account.role) {
      if (!account.isPublic()) statements.create = "CREATE ROLE IF NOT EXISTS " + account.sqlName();
    } else {
      std::string text;
      auto ok =
          shown(db_.QueryRow("SHOW CREATE USER " + account.sqlName(), text), "SHOW CREATE USER");
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) continue;
      auto create = createIfMissing(text);
      if (!create) {
        return Fail(fmt::format("SHOW CREATE USER {}: unexpected text: {}", account.label(),
                                printableText(firstChars(text, 200))));
      }
      statements.create = std::move(*create);
    }
    auto lines = db_.QueryColumn("SHOW GRANTS FOR " + account.sqlName());
    auto ok = shown(lines ? Status() : Status(std::unexpected(lines.error())), "SHOW GRANTS FOR");
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) continue;
    for (const std::string& line : *lines) {
      GrantLine grant = replayableGrant(line, account);
      if (grant.kind == GrantLine::Kind::kGrant) {
        statements.grants.push_back(std::move(grant.statement));
      }
      if (grant.kind == GrantLine::Kind::kDefaultRole) {
        statements.defaultRoles.push_back(std::move(grant.statement));
      }
    }
    // The import cuts the file into statements at ";" and a line feed.
    std::vector<const std::string*> all = {&statements.create};
    for (const auto* list : {&statements.grants, &statements.defaultRoles}) {
      for (const std::string& statement : *list) all.push_back(&statement);
    }
    for (const std::string* statement : all) {
      if (statement->find(";\n") != std::string::npos) {
        return Fail(fmt::format(
            "account {}: a statement holds \";\" and a line feed, which a restore would cut apart",
            account.label()));
      }
    }
    out.push_back(std::move(statements));
  }
  return out;
}

Status Exporter::exportUsers() {
  // Everything is read before anything is written: an account that may not
  // read the accounts leaves no trace.
  auto accounts = readAccounts();
  if (!accounts) return std::unexpected(accounts.error());
  return writeUsersFile(*accounts);
}

Status Exporter::writeUsersFile(const std::vector<AccountStatements>& accounts) {
  CORVANE_TRY(lockTree());
  const std::string top = topDir();
  auto removed = tree::removeLeftTemporaryFiles(top, kUsersFileName);
  if (!removed) return std::unexpected(removed.error());
  for (const std::string& file : *removed) {
    verboseLog("Removed temporary file of an earlier run: {}", printableName(file));
  }
  tracker().Log("Exporting accounts: {}", kUsersFileName);
  for (const AccountStatements& a : accounts) verboseLog("  Account: {}", a.account.label());
  // Password hashes: readable by the backup user alone.
  auto file = tree::HashedFile::Create(
      (std::filesystem::path(top) / kUsersFileName).lexically_normal().string(), 0600);
  if (!file) return std::unexpected(file.error());
  (*file)->Write(formatUsersFile(accounts));
  return (*file)->Commit();
}

}  // namespace corvane::exporter
