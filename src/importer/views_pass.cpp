// The views pass: the views files of every database of the run, read first,
// then their blocks run in the order of what they read (see views_pass.h).
#include "importer/views_pass.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>

#include "dbutil/dependency_order.h"
#include "dbutil/text.h"
#include "importer/importer.h"
#include "importer/statements.h"

namespace corvane::importer {
namespace {

constexpr std::string_view kViewLine = "-- View: `";
constexpr std::string_view kViewsFile = "_views.sql";

// The position after the quoted text whose opening quote is at `p`; the
// text's end when it has no end.
size_t afterQuotedOrEnd(std::string_view sql, size_t p) {
  size_t end = afterQuoted(sql, p);
  return end == std::string_view::npos ? sql.size() : end;
}

// The position after the comment that starts at `p`, or `p` when none does.
// The text of a versioned comment ("/*!50001 ...", "/*M!...") is read as SQL:
// only its opening is passed over.
size_t afterComment(std::string_view sql, size_t p) {
  std::string_view rest = sql.substr(p);
  bool dashes = rest.starts_with("--") &&
                (rest.size() == 2 || rest[2] == ' ' || rest[2] == '\t' || rest[2] == '\n');
  if (dashes || rest.starts_with('#')) {
    size_t end = sql.find('\n', p);
    return end == std::string_view::npos ? sql.size() : end + 1;
  }
  if (rest.starts_with("/*!") || rest.starts_with("/*M!")) {
    size_t q = p + (rest[2] == '!' ? 3 : 4);
    while (q < sql.size() && sql[q] >= '0' && sql[q] <= '9') ++q;
    return q;
  }
  if (rest.starts_with("/*")) {
    size_t end = sql.find("*/", p + 2);
    return end == std::string_view::npos ? sql.size() : end + 2;
  }
  return p;
}

// The text of a back-quoted identifier whose opening backtick is at `p` and
// whose closing one is at `end - 1`, doubled backticks made single.
std::string identifierText(std::string_view sql, size_t p, size_t end) {
  std::string name;
  for (size_t i = p + 1; i + 1 < end; ++i) {
    name.push_back(sql[i]);
    if (sql[i] == '`') ++i;
  }
  return name;
}

}  // namespace

std::optional<std::string> viewLineName(std::string_view statement) {
  size_t pos = 0;
  while (pos < statement.size()) {
    size_t end = statement.find('\n', pos);
    if (end == std::string_view::npos) end = statement.size();
    std::string_view line = trimSpace(statement.substr(pos, end - pos));
    if (!line.empty() && !line.starts_with("--")) break;
    if (line.size() > kViewLine.size() + 1 && line.starts_with(kViewLine) && line.ends_with('`')) {
      return std::string(line.substr(kViewLine.size(), line.size() - kViewLine.size() - 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

void addViewsFileStatement(ViewsFileParts& parts, std::string_view statement, int number) {
  if (auto name = viewLineName(statement)) {
    parts.blocks.push_back(ViewBlock{.name = std::move(*name), .statements = {}});
  }
  auto& into = parts.blocks.empty() ? parts.header : parts.blocks.back().statements;
  into.push_back(NumberedStatement{.text = std::string(statement), .number = number});
}

std::vector<QualifiedName> qualifiedNamesIn(std::string_view sql) {
  std::vector<QualifiedName> out;
  std::string previous;    // the last identifier
  size_t previousEnd = 0;  // where it ended (0: no identifier yet)
  int previousPart = 0;    // its place in a chain a.b.c (from 0)
  size_t p = 0;
  while (p < sql.size()) {
    const char c = sql[p];
    if (size_t skip = afterComment(sql, p); skip != p) {
      p = skip;
    } else if (c == '\'' || c == '"') {
      p = afterQuotedOrEnd(sql, p);
    } else if (c == '`') {
      size_t end = afterQuotedOrEnd(sql, p);
      std::string name = identifierText(sql, p, end);
      // `db`.`name`, as the server writes a qualified name: no blanks.
      int part = previousEnd != 0 && previousEnd + 1 == p && sql[previousEnd] == '.'
                     ? previousPart + 1
                     : 0;
      if (part == 1) out.emplace_back(previous, name);
      previous = std::move(name);
      previousEnd = end;
      previousPart = part;
      p = end;
    } else {
      ++p;
    }
  }
  return out;
}

std::vector<size_t> orderViewNodes(const std::vector<ViewNode>& nodes) {
  std::map<QualifiedName, std::vector<size_t>> definedBy;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].name.empty()) definedBy[{nodes[i].database, nodes[i].name}].push_back(i);
  }
  std::vector<std::vector<size_t>> reads(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (const QualifiedName& name : nodes[i].reads) {
      auto it = definedBy.find(name);
      if (it != definedBy.end())
        reads[i].insert(reads[i].end(), it->second.begin(), it->second.end());
    }
  }
  return dependencyOrder(reads);
}

// A views file of the run, read before any of its views is created.
struct Importer::ViewsFile {
  std::string database;
  std::string path;
  ViewsFileParts parts;
  int unterminated = 0;  // the number of a last statement without ";", or 0
};

Status Importer::readViewsFiles(const std::vector<std::string>& names,
                                const std::vector<DatabasePlan>& plans,
                                std::vector<ViewsFile>& files, std::string& failedIn) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (plans[i].skip != DatabasePlan::Skip::kNo || !plans[i].views) continue;
    ViewsFile file{.database = names[i],
                   .path = (std::filesystem::path(databaseDir(names[i])) / kViewsFile).string(),
                   .parts = {},
                   .unterminated = 0};
    noteLoaded(names[i], std::string(kViewsFile));
    bool unterminated = false;
    Status st = forEachStatement(
        file.path,
        [&](std::string_view statement, int number) -> Status {
          // Set before the file's last statement is handed over.
          if (unterminated) file.unterminated = number;
          addViewsFileStatement(file.parts, statement, number);
          return Ok();
        },
        &unterminated);
    if (!st) {
      failedIn = names[i];
      return Wrapped(std::string(kViewsFile) + ": ", st.error());
    }
    files.push_back(std::move(file));
  }
  return Ok();
}

Status Importer::importViews(const std::vector<std::string>& names,
                             const std::vector<DatabasePlan>& plans, std::string& failedIn) {
  std::vector<ViewsFile> files;
  CORVANE_TRY(readViewsFiles(names, plans, files, failedIn));
  // The views of every file; a file without blocks is one node of its own.
  constexpr size_t kWholeFile = SIZE_MAX;
  std::vector<ViewNode> nodes;
  std::vector<std::pair<size_t, size_t>> source;  // each node's file and block
  for (size_t f = 0; f < files.size(); ++f) {
    const ViewsFileParts& parts = files[f].parts;
    if (parts.blocks.empty()) {
      ViewNode node{.database = files[f].database, .name = {}, .reads = {}};
      for (const auto& statement : parts.header) {
        auto reads = qualifiedNamesIn(statement.text);
        node.reads.insert(node.reads.end(), reads.begin(), reads.end());
      }
      nodes.push_back(std::move(node));
      source.emplace_back(f, kWholeFile);
      continue;
    }
    for (size_t b = 0; b < parts.blocks.size(); ++b) {
      ViewNode node{.database = files[f].database, .name = parts.blocks[b].name, .reads = {}};
      for (const auto& statement : parts.blocks[b].statements) {
        auto reads = qualifiedNamesIn(statement.text);
        node.reads.insert(node.reads.end(), reads.begin(), reads.end());
      }
      nodes.push_back(std::move(node));
      source.emplace_back(f, b);
    }
  }
  const std::vector<size_t> order = orderViewNodes(nodes);

  Worker& w = mainWorker();
  size_t headerRun = kWholeFile;  // the file whose header the session ran last
  size_t lastFile = kWholeFile;
  for (size_t k = 0; k < order.size();) {
    // The blocks of one file that follow each other in the order run as one.
    const size_t f = source[order[k]].first;
    size_t end = k + 1;
    while (end < order.size() && source[order[end]].first == f) ++end;
    const ViewsFile& file = files[f];
    if (lastFile == kWholeFile || files[lastFile].database != file.database) {
      verboseLog("Importing views: {}", printableName(file.database));
      if (auto st = selectDatabase(w, file.database); !st) {
        failedIn = file.database;
        return Wrapped("USE " + printableName(file.database) + ": ", st.error());
      }
    }
    lastFile = f;
    const bool withHeader = headerRun != f;
    Status st = runFile(w, file.path, [&]() -> Status {
      auto run = [&](const NumberedStatement& s) {
        return runFileStatement(w, s.text, s.number, s.number == file.unterminated);
      };
      if (withHeader) {
        for (const auto& s : file.parts.header) CORVANE_TRY(run(s));
      }
      for (size_t i = k; i < end; ++i) {
        if (size_t b = source[order[i]].second; b != kWholeFile) {
          for (const auto& s : file.parts.blocks[b].statements) CORVANE_TRY(run(s));
        }
      }
      return Ok();
    });
    if (!st) {
      failedIn = file.database;
      return Wrapped(std::string(kViewsFile) + ": ", st.error());
    }
    headerRun = f;
    k = end;
  }
  return Ok();
}

}  // namespace corvane::importer
