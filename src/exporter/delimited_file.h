// The files of stored routines and triggers (`_routines.sql`,
// `_triggers.sql`): statements end with "$$" between the lines
// "DELIMITER $$" and "DELIMITER ;", and every object is re-created under the
// SQL mode it was defined with. Layout, with `t` the title ("Routines"):
//
//   -- t for database `db`
//
//   SET NAMES utf8mb4;
//   SET @corvane_saved_sql_mode = @@SESSION.sql_mode;
//
//   DELIMITER $$
//
//   -- <label>                       one block per object
//   SET SESSION sql_mode = '<mode>';
//   DROP ... IF EXISTS `name`$$
//   CREATE ...$$
//
//   SET SESSION sql_mode = @corvane_saved_sql_mode$$
//   DELIMITER ;
//
// A CREATE statement that "$$" would cut (it contains "$$" or ends with "$")
// stands between "DELIMITER <d>" and "DELIMITER $$" lines instead, ended by a
// terminator <d> that it does not contain (see delimiterFor). Cut at "$$", the
// file gives the DROP of the first object as piece 1 (behind the header's
// statements), its CREATE as piece 2, and so on.
//
// Where a name holds "$$", the whole file uses the first of ";;", "//",
// "//1", ... that no name holds in place of "$$" (see fileTerminator). A name
// with a line feed or carriage return stands escaped in its comment line
// (see tree::commentName). An object made in another context than the
// file's (see exporter/object_context.h) has the statements that set it
// between its DROP and its CREATE, and those that set the file's back behind
// its CREATE:
//
//   DROP ... IF EXISTS `name`$$
//   SET character_set_client = latin1, collation_connection = latin1_swedish_ci$$
//   CREATE ...$$
//   SET NAMES utf8mb4$$
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/error.h"

namespace corvane::exporter {

// One object of a delimited file.
struct DelimitedBlock {
  std::string label;          // the comment line's text behind "-- "
  std::string dropStatement;  // without terminator
  std::string sqlMode;        // the mode the object was defined with
  std::string definition;     // the CREATE statement, without terminator
  std::string timeZone = {};  // events: the zone the event was defined in; else empty
  // Statements joined by ";\n" that set the object's context before its
  // CREATE and the file's back after it; both empty in the file's context.
  std::string contextBefore = {};
  std::string contextAfter = {};
};

inline constexpr std::string_view kDelimitedTerminator = "$$";

// The terminator of a file whose objects have the names `names`: "$$" unless
// a name holds it, else the first of ";;", "//", "//1", ... that none holds.
std::string fileTerminator(const std::vector<std::string>& names);

// The terminator that ends `definition` in a file of terminator `terminator`:
// that one when it ends it at its end and nowhere before; otherwise the first
// of ";;", "//", "//1", "//2", ... that does.
std::string delimiterFor(std::string_view definition,
                         std::string_view terminator = kDelimitedTerminator);

// With `timeZones` (the events file), the header also keeps the session's
// time zone in @corvane_saved_time_zone, each block sets its own zone beside
// its mode, and the footer sets both back.
std::string delimitedFileHeader(std::string_view title, std::string_view database,
                                bool timeZones = false,
                                std::string_view terminator = kDelimitedTerminator);
std::string formatDelimitedBlock(const DelimitedBlock& block,
                                 std::string_view terminator = kDelimitedTerminator);
// The lines behind the last block.
std::string delimitedFileFooter(bool timeZones = false,
                                std::string_view terminator = kDelimitedTerminator);

// Writes the delimited file at `path` with the terminator of `names` (see
// fileTerminator): the header, the blocks that `readBlock` gives for the
// objects 0..names.size()-1 in order, the footer. The first
// error of `readBlock` or of the file ends the writing, and the file at
// `path` then stays as it was.
Status writeDelimitedFile(const std::string& path, std::string_view title,
                          std::string_view database, const std::vector<std::string>& names,
                          const std::function<Result<DelimitedBlock>(size_t)>& readBlock,
                          bool timeZones = false);

}  // namespace corvane::exporter
