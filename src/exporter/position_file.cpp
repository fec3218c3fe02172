#include "exporter/position_file.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "dbutil/text.h"
#include "tree/file_util.h"
#include "tree/hashed_file.h"

namespace corvane::exporter {
namespace {

// A value for a comment line: printable, on one line.
std::string commentText(const std::string& s) { return printableName(s); }

// A value as an SQL string literal in the comment: the server's GTID texts
// hold digits, dashes and commas only, but a literal is quoted all the same.
std::string sqlString(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string positionFileText(const SnapshotPosition& p, const std::vector<std::string>& databases) {
  std::string names;
  for (const std::string& db : databases) {
    if (!names.empty()) names += ", ";
    names += quoteIdent(db);
  }
  std::string out =
      "-- Position of a consistent export: the point in time of the tables of the\n"
      "-- databases below, in the source server's binary log.\n--\n";
  out += fmt::format("-- Snapshot time (UTC): {}\n", commentText(p.utcTime));
  out += fmt::format("-- Databases: {}\n", commentText(names));
  if (!p.binlogOn) {
    out += "-- Binary log: off on the source server (no file, no position)\n";
    out += fmt::format("-- GTID position (@@gtid_current_pos): {}\n", commentText(p.gtidPosition));
    out +=
        "--\n-- A server without a binary log cannot feed a replica or a replay from this point.\n";
    return out;
  }
  if (p.binlogFile.empty()) {
    out += fmt::format("-- Binary log file and position: unknown ({})\n", commentText(p.missing));
  } else {
    out += fmt::format("-- Binary log file: {}\n", commentText(p.binlogFile));
    out += fmt::format("-- Binary log position: {}\n", commentText(p.binlogPosition));
  }
  out += fmt::format("-- GTID position: {}\n", commentText(p.gtidPosition));
  out +=
      "--\n-- To start a replica of the source from this tree: import the tree on the\n"
      "-- replica, then run (with the source's address and a replication account):\n";
  out +=
      fmt::format("--   SET GLOBAL gtid_slave_pos = {};\n", commentText(sqlString(p.gtidPosition)));
  out +=
      "--   CHANGE MASTER TO MASTER_HOST = 'source.example.com', MASTER_PORT = 3306,\n"
      "--     MASTER_USER = 'repl', MASTER_PASSWORD = '...', MASTER_USE_GTID = slave_pos;\n"
      "--   START SLAVE;\n";
  if (!p.binlogFile.empty()) {
    out +=
        "--\n-- To recover to a later moment: import the tree, then replay the source's\n"
        "-- binary log from this point (add the later binary log files in order):\n";
    out += fmt::format("--   mariadb-binlog --start-position={} {} | mariadb\n",
                       commentText(p.binlogPosition), commentText(p.binlogFile));
  }
  return out;
}

Status writePositionFile(const std::string& top, const SnapshotPosition& position,
                         const std::vector<std::string>& databases) {
  auto file = tree::HashedFile::Create(top + "/" + kPositionFileName);
  if (!file) return std::unexpected(file.error());
  (*file)->Write(positionFileText(position, databases));
  CORVANE_TRY((*file)->Commit());
  if (int err = tree::syncDirectory(top); err != 0) {
    return std::unexpected(SystemError("fsync " + top, err));
  }
  return Ok();
}

Result<bool> removePositionFile(const std::string& top) {
  const std::string path = top + "/" + kPositionFileName;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(SystemError("remove " + path, errno));
  }
  if (int err = tree::syncDirectory(top); err != 0) {
    return std::unexpected(SystemError("fsync " + top, err));
  }
  return true;
}

}  // namespace corvane::exporter
