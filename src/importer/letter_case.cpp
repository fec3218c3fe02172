// The check of a tree's names against a target that ignores letter case in
// names, made before anything is sent: such a server would merge tables (or
// databases) whose names differ only in case, the last file winning.
#include "importer/letter_case.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "dbutil/text.h"
#include "importer/importer.h"
#include "tree/names.h"

namespace corvane::importer {
namespace {

// The server folds names one character at a time with the lower-case table
// of its system character set; LOWER() on utf8mb3_general_ci text uses the
// same table. The characters go as one text, separated by line feeds (which
// no name holds), written in hexadecimal so that nothing needs quoting.
std::string foldQuery(const std::vector<std::string>& characters) {
  std::string hex;
  for (size_t i = 0; i < characters.size(); ++i) {
    if (i > 0) hex += "0A";
    hex += toLowerHex(reinterpret_cast<const unsigned char*>(characters[i].data()),
                      characters[i].size());
  }
  return "SELECT LOWER(CONVERT(_utf8mb4 X'" + hex + "' USING utf8mb3) COLLATE utf8mb3_general_ci)";
}

}  // namespace

std::vector<std::vector<std::string>> namesThatMerge(
    const std::vector<std::string>& names,
    const std::function<std::string(std::string_view)>& fold) {
  std::map<std::string, size_t> groupOf;  // folded name -> its group
  std::vector<std::vector<std::string>> groups;
  for (const std::string& name : names) {
    auto [it, added] = groupOf.try_emplace(fold(name), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(name);
  }
  std::vector<std::vector<std::string>> merged;
  for (auto& group : groups) {
    if (group.size() > 1) merged.push_back(std::move(group));
  }
  return merged;
}

std::vector<std::string> nameCharacters(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> out;
  for (std::string_view name : names) {
    while (!name.empty()) {
      size_t n = utf8SequenceLength(name);
      // Four bytes: beyond what a name may hold; not valid: a byte alone.
      if (n >= 1 && n <= 3 && seen.insert(std::string(name.substr(0, n))).second) {
        out.emplace_back(name.substr(0, n));
      }
      name.remove_prefix(n == 0 ? 1 : n);
    }
  }
  return out;
}

std::string foldName(std::string_view text, const std::map<std::string, std::string>& lower) {
  std::string out;
  while (!text.empty()) {
    size_t n = std::max<size_t>(utf8SequenceLength(text), 1);
    std::string_view character = text.substr(0, n);
    auto it = lower.find(std::string(character));
    out += it == lower.end() ? character : std::string_view(it->second);
    text.remove_prefix(n);
  }
  return out;
}

std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += quoteText(names[i]);
  }
  return out;
}

Status Importer::checkLetterCase(const std::vector<std::string>& names,
                                 const std::vector<DatabasePlan>& plans) {
  if (names.empty()) return Ok();
  auto s = session(mainWorker());
  if (!s) return std::unexpected(s.error());
  auto setting = (*s)->QueryRowValues("SELECT @@lower_case_table_names");
  if (!setting) return Wrapped("reading lower_case_table_names: ", setting.error());
  const std::string value = setting->empty() ? "0" : (*setting)[0].value_or("0");
  if (value == "0") return Ok();

  // The databases of the run, and the tables it may load of each.
  std::vector<std::string> databases, all;
  std::vector<std::vector<std::string>> tables;
  for (size_t i = 0; i < names.size(); ++i) {
    if (plans[i].skip == DatabasePlan::Skip::kNoSqlFiles) continue;
    databases.push_back(names[i]);
    tables.emplace_back();
    for (const std::string& file : plans[i].files) {
      if (file.starts_with('_') || !tableChosen(names[i], file)) continue;
      tables.back().push_back(tree::tableNameFromFile(file));
      all.push_back(tables.back().back());
    }
  }
  all.insert(all.end(), databases.begin(), databases.end());

  // ASCII letters fold alike everywhere; the server says how the others do.
  std::map<std::string, std::string> lower;
  for (char c = 'A'; c <= 'Z'; ++c) lower.emplace(std::string(1, c), std::string(1, c - 'A' + 'a'));
  if (std::vector<std::string> characters = nameCharacters(all); !characters.empty()) {
    auto folded = (*s)->QueryRowValues(foldQuery(characters));
    if (!folded) return Wrapped("reading how the server folds names: ", folded.error());
    std::vector<std::string> pieces;
    const std::string text = folded->empty() ? "" : (*folded)[0].value_or("");
    for (size_t pos = 0;;) {
      size_t end = text.find('\n', pos);
      pieces.emplace_back(text.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    if (pieces.size() == characters.size()) {
      for (size_t i = 0; i < characters.size(); ++i) lower[characters[i]] = pieces[i];
    }
  }
  auto fold = [&](std::string_view name) { return foldName(name, lower); };

  std::string lines;
  for (const auto& group : namesThatMerge(databases, fold)) {
    lines += "\n  databases " + quotedList(group);
  }
  for (size_t i = 0; i < databases.size(); ++i) {
    for (const auto& group : namesThatMerge(tables[i], fold)) {
      lines += "\n  tables " + quotedList(group) + " of database " + quoteText(databases[i]);
    }
  }
  if (lines.empty()) return Ok();
  return Fail(fmt::format(
      "the target server ignores letter case in names (lower_case_table_names = {}), so names "
      "that differ only in case would become one there; nothing was sent:{}",
      printableName(value), lines));
}

}  // namespace corvane::importer
