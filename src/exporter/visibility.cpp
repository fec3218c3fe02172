/*
 * Turns the account's own SHOW GRANTS lines into global, database and table grants, answers
 * whether a privilege holds on a database (matching the grant's wildcard pattern) or on a table,
 * and warns for each database which object files the account may not fully read.
 * warnUnlistedDatabases records the databases that SHOW DATABASES leaves out in `unlisted_`, and
 * warnHiddenObjects skips those, so it must run first to spare them a second warning. The grants
 * are read once, on the first call of warnHiddenObjects, and kept in `privileges_` for every later
 * database.
 */
#include "exporter/visibility.h"

#include <algorithm>

#include <fmt/format.h>

#include "dbutil/text.h"
#include "exporter/exporter.h"

namespace corvane::exporter {
namespace {

// Reads a backquoted name at `pos` (doubled backquotes inside), moving `pos`
// behind it; nothing when there is none.
std::optional<std::string> readQuoted(std::string_view text, size_t& pos) {
  // On failure `pos` is left as it was. Example: "`a``b`.*" at 0 gives a`b and moves `pos` to 6,
  // the dot.
  if (pos >= text.size() || text[pos] != '`') return std::nullopt;
  std::string name;
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '`') {
      if (i + 1 < text.size() && text[i + 1] == '`') {
        name += '`';
        ++i;
        continue;
      }
      pos = i + 1;
      return name;
    }
    name += text[i];
  }
  return std::nullopt;
}

// Where " ON " first stands outside backquotes and parentheses, or npos.
size_t findOn(std::string_view line) {
  bool quoted = false;
  int depth = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // The toggle comes before the skip, so the closing backquote is also skipped and text inside
    // names or parenthesised column lists never matches.
    if (c == '`') quoted = !quoted;  // a doubled one toggles twice
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // The index of the space is returned, so the caller skips four characters to reach the target.
    if (depth == 0 && line.substr(i).starts_with(" ON ")) return i;
  }
  return std::string_view::npos;
}

// The privileges of "SELECT, INSERT (`a`), SHOW VIEW": those without a
// column list.
std::set<std::string, std::less<>> splitPrivileges(std::string_view text) {
  std::set<std::string, std::less<>> out;
  bool quoted = false;
  int depth = 0;
  std::string current;
  bool columns = false;
  // A privilege that had a column list is dropped whole. Example: "SELECT, INSERT (`a`), SHOW
  // VIEW" gives SELECT and SHOW VIEW; INSERT ends with `columns` set.
  auto finish = [&] {
    std::string_view p = trimSpace(current);
    if (!p.empty() && !columns) out.emplace(p);
    current.clear();
    columns = false;
  };
  for (char c : text) {
    if (c == '`') quoted = !quoted;
    if (!quoted && c == '(') {
      ++depth;
      columns = true;
    }
    // Backquotes and everything inside quotes or parentheses stay out of `current`.
    if (depth > 0 || quoted || c == '`') {
      if (!quoted && c == ')') --depth;
      continue;
    }
    if (c == ',') {
      finish();
      continue;
    }
    current += c;
  }
  finish();
  return out;
}

bool grants(const PrivilegeGrant& grant, std::string_view privilege) {
  // ALL and ALL PRIVILEGES count as any privilege asked for.
  return grant.privileges.contains(privilege) || grant.privileges.contains("ALL PRIVILEGES") ||
         grant.privileges.contains("ALL");
}

}  // namespace

std::optional<PrivilegeGrant> parsePrivilegeGrant(std::string_view line) {
  if (!line.starts_with("GRANT ")) return std::nullopt;
  size_t on = findOn(line);
  if (on == line.npos) return std::nullopt;  // a role granted
  PrivilegeGrant grant;
  // 6 is the length of "GRANT ".
  grant.privileges = splitPrivileges(line.substr(6, on - 6));
  // A grant holding PROXY gives no privilege grant at all.
  if (grant.privileges.contains("PROXY")) return std::nullopt;
  std::string_view target = line.substr(on + 4);
  size_t pos = 0;
  if (target.starts_with("*.*")) {
    grant.level = PrivilegeGrant::Level::kGlobal;
    return grant;
  }
  // FUNCTION, PROCEDURE, PACKAGE and PACKAGE BODY grants name a routine.
  auto database = readQuoted(target, pos);
  if (!database || pos >= target.size() || target[pos] != '.') return std::nullopt;
  grant.database = std::move(*database);
  ++pos;
  // A db.* target is a database grant; its name is kept as a pattern for matchesDatabasePattern.
  if (target.substr(pos).starts_with("*")) {
    grant.level = PrivilegeGrant::Level::kDatabase;
    return grant;
  }
  auto table = readQuoted(target, pos);
  if (!table) return std::nullopt;
  grant.level = PrivilegeGrant::Level::kTable;
  grant.table = std::move(*table);
  return grant;
}

// Byte for byte, case included: % matches any run (also empty), _ one character, a backslash makes
// the next character literal, and a lone trailing backslash is compared as itself. Example:
// "db\_%" matches "db_1" but not "dbx1", where the escaped _ meets x.
bool matchesDatabasePattern(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  char c = pattern.front();
  if (c == '%') {
    for (size_t skip = 0; skip <= name.size(); ++skip) {
      if (matchesDatabasePattern(pattern.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (c == '_') return matchesDatabasePattern(pattern.substr(1), name.substr(1));
  if (c == '\\' && pattern.size() > 1) {
    return pattern[1] == name.front() && matchesDatabasePattern(pattern.substr(2), name.substr(1));
  }
  return c == name.front() && matchesDatabasePattern(pattern.substr(1), name.substr(1));
}

AccountPrivileges::AccountPrivileges(const std::vector<std::string>& grantLines) {
  for (const std::string& line : grantLines) {
    if (auto grant = parsePrivilegeGrant(line)) grants_.push_back(std::move(*grant));
  }
}

// Only global and database grants count here; table grants are looked at by onTable alone.
bool AccountPrivileges::onDatabase(std::string_view privilege, std::string_view database) const {
  return std::any_of(grants_.begin(), grants_.end(), [&](const PrivilegeGrant& g) {
    if (!grants(g, privilege)) return false;
    return g.level == PrivilegeGrant::Level::kGlobal ||
           (g.level == PrivilegeGrant::Level::kDatabase &&
            matchesDatabasePattern(g.database, database));
  });
}

bool AccountPrivileges::onTable(std::string_view privilege, std::string_view database,
                                std::string_view table) const {
  if (onDatabase(privilege, database)) return true;
  // Table grants compare the database name exactly, not as a pattern.
  return std::any_of(grants_.begin(), grants_.end(), [&](const PrivilegeGrant& g) {
    return g.level == PrivilegeGrant::Level::kTable && grants(g, privilege) &&
           g.database == database && g.table == table;
  });
}

std::vector<HiddenKind> hiddenKinds(const AccountPrivileges& privileges, std::string_view database,
                                    const std::vector<std::string>& tables) {
  std::vector<HiddenKind> hidden;
  // SHOW CREATE VIEW needs both on the view.
  if (!privileges.onDatabase("SHOW VIEW", database) || !privileges.onDatabase("SELECT", database)) {
    hidden.push_back(
        {"view definition", "_views.sql", "the SELECT and SHOW VIEW privileges on the database"});
  }
  // The definitions of routines that the account did not define are read
  // from mysql.proc.
  if (!privileges.onTable("SELECT", "mysql", "proc")) {
    hidden.push_back({"stored routine", "_routines.sql", "the SELECT privilege on mysql.proc"});
  }
  // With an empty `tables`, all_of holds and no trigger warning is given.
  if (!privileges.onDatabase("TRIGGER", database) &&
      !std::all_of(tables.begin(), tables.end(), [&](const std::string& table) {
        return privileges.onTable("TRIGGER", database, table);
      })) {
    hidden.push_back(
        {"trigger", "_triggers.sql", "the TRIGGER privilege on the database or on each table"});
  }
  if (!privileges.onDatabase("EVENT", database)) {
    hidden.push_back({"event", "_events.sql", "the EVENT privilege on the database"});
  }
  return hidden;
}

Status Exporter::warnHiddenObjects(const std::string& database) {
  // A database the server does not list has a warning of its own.
  if (unlisted_.contains(database)) return Ok();
  // Read once; the same grants serve every later database.
  if (!privileges_) {
    auto lines = db_.QueryColumn("SHOW GRANTS");
    if (!lines) return Wrapped("SHOW GRANTS: ", lines.error());
    privileges_ = std::make_unique<AccountPrivileges>(*lines);
  }
  std::vector<std::string> tables;
  // The table names matter to hiddenKinds only when the database-wide TRIGGER privilege is
  // missing, so they are listed only then.
  if (!privileges_->onDatabase("TRIGGER", database)) {
    auto listed = getBaseTableNames(database);
    if (!listed) return std::unexpected(listed.error());
    for (TableEntry& t : *listed) tables.push_back(std::move(t.name));
  }
  for (const HiddenKind& kind : hiddenKinds(*privileges_, database, tables)) {
    tracker().Warn(
        "warning: database {}: the account cannot read every {} (needs {}); {} may be "
        "incomplete",
        quoteText(database), kind.what, kind.needs, kind.file);
  }
  return Ok();
}

Status Exporter::warnUnlistedDatabases(const std::vector<std::string>& names) {
  auto rows = db_.QueryColumn("SHOW DATABASES");
  if (!rows) return Wrapped("SHOW DATABASES: ", rows.error());
  std::set<std::string, std::less<>> listed(rows->begin(), rows->end());
  for (const std::string& name : names) {
    // Names compare exactly; an empty name gets no warning.
    if (listed.contains(name) || name.empty()) continue;
    // Remembered so that warnHiddenObjects gives this database no further warning.
    unlisted_.insert(name);
    tracker().Warn(
        "warning: database {}: the server does not list it for the account (no such "
        "database, or no privilege on it); only its _schema.sql is written",
        quoteText(name));
  }
  return Ok();
}

}  // namespace corvane::exporter
