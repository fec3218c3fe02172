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
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "dbutil/error.h"

namespace corvane::exporter {

// One object of a delimited file.
struct DelimitedBlock {
  std::string label;          // the comment line's text behind "-- "
  std::string dropStatement;  // without terminator
  std::string sqlMode;        // the mode the object was defined with
  std::string definition;     // the CREATE statement, without terminator
  std::string timeZone = {};  // events: the zone the event was defined in; else empty
};

// The terminator that ends `definition` in the file: "$$" when that ends it
// at its end and nowhere before; otherwise the first of ";;", "//", "//1",
// "//2", ... that does.
std::string delimiterFor(std::string_view definition);

// With `timeZones` (the events file), the header also keeps the session's
// time zone in @corvane_saved_time_zone, each block sets its own zone beside
// its mode, and the footer sets both back.
std::string delimitedFileHeader(std::string_view title, std::string_view database,
                                bool timeZones = false);
std::string formatDelimitedBlock(const DelimitedBlock& block);
// The lines behind the last block.
std::string delimitedFileFooter(bool timeZones = false);

// An error when `name` (of an object of kind `kind`, e.g. "routine") cannot
// stand in a delimited file: it holds a line feed, a carriage return or "$$".
Status checkDelimitedName(std::string_view kind, std::string_view name);

// Writes the delimited file at `path`: the header, the blocks that
// `readBlock` gives for the objects 0..count-1 in order, the footer. The first
// error of `readBlock` or of the file ends the writing, and the file at
// `path` then stays as it was.
Status writeDelimitedFile(const std::string& path, std::string_view title,
                          std::string_view database, size_t count,
                          const std::function<Result<DelimitedBlock>(size_t)>& readBlock,
                          bool timeZones = false);

}  // namespace corvane::exporter
