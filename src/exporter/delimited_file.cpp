/*
 * Builds and writes the delimited file of stored routines, triggers or events. fileTerminator
 * picks one terminator for the whole file from every object name, and the header, each block and
 * the footer are all written with that same one. writeDelimitedFile calls them in that order and
 * takes each block from readBlock only when its turn comes. A block whose CREATE the file
 * terminator would cut switches to its own delimiter from delimiterFor, then switches back, so
 * everything after it still ends at the file terminator.
 */
#include "exporter/delimited_file.h"

#include <fmt/format.h>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "exporter/literal.h"
#include "tree/hashed_file.h"
#include "tree/names.h"

namespace corvane::exporter {
namespace {

// True when `terminator` behind `definition` first occurs where it was put.
bool endsOnlyAtEnd(std::string_view definition, std::string_view terminator) {
  // Example: "x$" with "$$" gives "x$$$", where "$$" is first found at 1 and not at 2, so the
  // result is false; "abc" gives "abc$$", found at 3, which is its size, so true.
  std::string text(definition);
  text.append(terminator);
  return text.find(terminator) == definition.size();
}

// The terminators tried after the first choice: ";;", "//", "//1", "//2", ...
std::string alternative(size_t n) {
  if (n == 0) return ";;";
  if (n == 1) return "//";
  return "//" + std::to_string(n - 1);
}

}  // namespace

std::string fileTerminator(const std::vector<std::string>& names) {
  // A candidate is usable only when no name contains it as a substring; with no names at all, "$$"
  // is returned at once.
  auto unused = [&](std::string_view t) {
    for (const std::string& name : names) {
      if (name.find(t) != std::string::npos) return false;
    }
    return true;
  };
  if (unused(kDelimitedTerminator)) return std::string(kDelimitedTerminator);
  // Ends: a name holds finitely many "//" followed by a run of digits.
  for (size_t n = 0;; ++n) {
    // Example: for the names {"a$$b"}, "$$" is rejected and ";;" is returned unless some name also
    // holds ";;".
    if (std::string t = alternative(n); unused(t)) return t;
  }
}

std::string delimiterFor(std::string_view definition, std::string_view terminator) {
  if (endsOnlyAtEnd(definition, terminator)) return std::string(terminator);
  // Ends: each "//" of the definition is followed by one run of digits, which
  // rules out finitely many n.
  for (size_t n = 0;; ++n) {
    // The check t != terminator skips re-testing the file terminator, which already failed above,
    // when the file itself uses an alternative such as ";;".
    if (std::string t = alternative(n); t != terminator && endsOnlyAtEnd(definition, t)) return t;
  }
}

std::string delimitedFileHeader(std::string_view title, std::string_view database, bool timeZones,
                                std::string_view terminator) {
  return fmt::format(
      "-- {} for database {}\n\nSET NAMES utf8mb4;\n"
      "SET @corvane_saved_sql_mode = @@SESSION.sql_mode;\n{}\nDELIMITER {}\n\n",
      title, tree::commentName(database),
      timeZones ? "SET @corvane_saved_time_zone = @@SESSION.time_zone;\n" : "", terminator);
}

std::string formatDelimitedBlock(const DelimitedBlock& block, std::string_view terminator) {
  std::string zone;
  // Only event blocks carry a zone. It joins the same SET SESSION as the mode and is escaped
  // because it stands inside a quoted literal.
  if (!block.timeZone.empty()) zone = ", time_zone = '" + escapeSQLString(block.timeZone) + "'";
  // The SET line ends in ";" and has no terminator of its own: the terminator written after the
  // DROP closes it.
  std::string out =
      fmt::format("-- {}\nSET SESSION sql_mode = '{}'{};\n{}{}\n", block.label,
                  escapeSQLString(block.sqlMode), zone, block.dropStatement, terminator);
  // Context lines are left out when empty, so a block in the file's context gets no stray
  // terminator line.
  if (!block.contextBefore.empty()) {
    fmt::format_to(std::back_inserter(out), "{}{}\n", block.contextBefore, terminator);
  }
  const std::string delimiter = delimiterFor(block.definition, terminator);
  if (delimiter == terminator) {
    fmt::format_to(std::back_inserter(out), "{}{}\n", block.definition, terminator);
  } else {
    // Example: a definition ending "END$" fails with "$$". ";;" is then tried and, if the
    // definition lacks ";;" and doesn't end in ";", gives "DELIMITER ;;\n…END$;;\nDELIMITER $$\n".
    fmt::format_to(std::back_inserter(out), "DELIMITER {0}\n{1}{0}\nDELIMITER {2}\n", delimiter,
                   block.definition, terminator);
  }
  if (!block.contextAfter.empty()) {
    fmt::format_to(std::back_inserter(out), "{}{}\n", block.contextAfter, terminator);
  }
  // The blank line separates this block from the next one or from the footer.
  out += '\n';
  return out;
}

std::string delimitedFileFooter(bool timeZones, std::string_view terminator) {
  // The header must have been written with the same timeZones value, since only that header sets
  // @corvane_saved_time_zone.
  if (timeZones) {
    return fmt::format(
        "SET SESSION sql_mode = @corvane_saved_sql_mode, time_zone = "
        "@corvane_saved_time_zone{}\nDELIMITER ;\n",
        terminator);
  }
  return fmt::format("SET SESSION sql_mode = @corvane_saved_sql_mode{}\nDELIMITER ;\n", terminator);
}

Status writeDelimitedFile(const std::string& path, std::string_view title,
                          std::string_view database, const std::vector<std::string>& names,
                          const std::function<Result<DelimitedBlock>(size_t)>& readBlock,
                          bool timeZones) {
  auto file = tree::HashedFile::Create(path);
  if (!file) return std::unexpected(file.error());
  // The terminator is chosen once, before the header, so that the header, every block and the
  // footer agree on it.
  const std::string terminator = fileTerminator(names);
  (*file)->Write(delimitedFileHeader(title, database, timeZones, terminator));
  for (size_t i = 0; i < names.size(); ++i) {
    // Checked before each block, so a stop returns before Commit and the file at path is not
    // replaced.
    CORVANE_TRY(checkInterrupted());
    auto block = readBlock(i);
    if (!block) return std::unexpected(block.error());  // not committed: the old file stays
    (*file)->Write(formatDelimitedBlock(*block, terminator));
  }
  (*file)->Write(delimitedFileFooter(timeZones, terminator));
  return (*file)->Commit();
}

}  // namespace corvane::exporter
