/*
 * Writes and removes the comment-only file that records where an export's snapshot stands in
 * binary log and GTID history. positionFileText chooses one of two texts. replicaText serves a
 * server that replicates: it gives the point both in its own log and in its sources' history, with
 * ready CHANGE MASTER and mariadb-binlog commands. sourceText serves any other server, followed by
 * a note when the replication status could not be read. Every value from the server passes through
 * commentText so it stays on one comment line. writePositionFile commits the text through
 * HashedFile and then syncs the directory.
 */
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
  // Doubles each apostrophe and backslash, so a'b\c becomes 'a''b\\c'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

// The position in this server's own binary log: file, position and GTID.
std::string ownBinlogLines(const SnapshotPosition& p, std::string_view gtidLabel) {
  std::string out;
  // Without a known file, the reason in p.missing replaces the file and position lines; the GTID
  // line follows either way.
  if (p.binlogFile.empty()) {
    out += fmt::format("-- Binary log file and position: unknown ({})\n", commentText(p.missing));
  } else {
    out += fmt::format("-- Binary log file: {}\n", commentText(p.binlogFile));
    out += fmt::format("-- Binary log position: {}\n", commentText(p.binlogPosition));
  }
  out += fmt::format("-- {}: {}\n", gtidLabel, commentText(p.gtidPosition));
  return out;
}

// The statements that start a replica from `gtid`, one CHANGE MASTER per
// connection given (host and port in place of the template's, where known).
std::string replicaCommands(const std::string& gtid,
                            const std::vector<ReplicationConnection>& connections) {
  std::string out =
      fmt::format("--   SET GLOBAL gtid_slave_pos = {};\n", commentText(sqlString(gtid)));
  for (const ReplicationConnection& c : connections) {
    // An unnamed connection gives a plain CHANGE MASTER TO. A missing host or port falls back to a
    // placeholder that the reader must replace.
    const std::string name = c.name.empty() ? "" : commentText(sqlString(c.name)) + " ";
    const std::string host = c.sourceHost.empty() ? "source.example.com" : c.sourceHost;
    const std::string port = c.sourcePort.empty() ? "3306" : c.sourcePort;
    out += fmt::format("--   CHANGE MASTER {}TO MASTER_HOST = {}, MASTER_PORT = {},\n", name,
                       commentText(sqlString(host)), commentText(port));
    out += "--     MASTER_USER = 'repl', MASTER_PASSWORD = '...', MASTER_USE_GTID = slave_pos;\n";
  }
  // Two or more connections are started together. A single one, including the one default
  // connection that sourceText passes, gets START SLAVE.
  out += connections.size() > 1 ? "--   START ALL SLAVES;\n" : "--   START SLAVE;\n";
  return out;
}

// The file of a server that replicates from one or more sources: its data is
// of a point in its sources' history, which its own binary log holds only
// when it logs what it replicates.
std::string replicaText(const SnapshotPosition& p, const std::string& names) {
  std::string out =
      "-- Position of a consistent export: the point in time of the tables of the\n"
      "-- databases below. The exported server is a replica, so the point is given\n"
      "-- twice: in this server's own binary log, and in the history of the source\n"
      "-- it replicates from.\n--\n";
  out += fmt::format("-- Snapshot time (UTC): {}\n", commentText(p.utcTime));
  out += fmt::format("-- Databases: {}\n", commentText(names));
  out += "--\n-- In this server's own binary log:\n";
  // The server's own position serves replicas and replays only when the binary log is on and
  // replicated transactions are logged. Both the wording here and the commands further down depend
  // on this.
  const bool ownUsable = p.binlogOn && p.logsReplicated;
  if (!p.binlogOn) {
    out += "-- Binary log: off on this server (no file, no position)\n";
  } else {
    out += ownBinlogLines(p, "GTID position (@@gtid_binlog_pos)");
    if (ownUsable) {
      out +=
          "-- This server logs the transactions it replicates (log_slave_updates=ON): this\n"
          "-- position serves a replica of this server and a replay of its binary log.\n";
    } else {
      out +=
          "-- NOT USABLE for a replica of this server or a replay of its binary log: this\n"
          "-- server does not log the transactions it replicates (log_slave_updates=OFF),\n"
          "-- so its binary log lacks what reached it from its source. Use the position\n"
          "-- in the source's history below.\n";
    }
  }
  out += "--\n-- In the history of its source (where its replication stood):\n";
  // A non-empty reason means the source position may lag some tables, and the warning says so
  // before the position is given.
  if (!p.replicationNotPaused.empty()) {
    out += fmt::format(
        "-- NOT EXACT: replication was not paused for the snapshot ({}),\n"
        "-- so tables without transactions may hold changes beyond this position.\n",
        commentText(p.replicationNotPaused));
  }
  out += fmt::format("-- Source GTID position (@@gtid_slave_pos): {}\n",
                     commentText(p.gtidSlavePosition));
  // For each connection: its name as a quoted literal, and where the source's own binary log
  // stood.
  for (const ReplicationConnection& c : p.connections) {
    out +=
        fmt::format("-- Replication connection {}: source {}:{}\n", commentText(sqlString(c.name)),
                    commentText(c.sourceHost), commentText(c.sourcePort));
    out += fmt::format("--   Source's binary log file: {}\n", commentText(c.sourceFile));
    out += fmt::format("--   Source's binary log position: {}\n", commentText(c.sourcePosition));
  }
  out +=
      "--\n-- To start a new replica of the same source from this tree: import the tree on\n"
      "-- the new replica, then run (with a replication account on the source):\n";
  out += replicaCommands(p.gtidSlavePosition, p.connections);
  out +=
      "-- (Without GTIDs: MASTER_LOG_FILE and MASTER_LOG_POS from the source's binary\n"
      "-- log file and position above, in place of MASTER_USE_GTID.)\n";
  // The commands for a replica of this server use only the GTID position, yet they are also gated
  // on a known binary log file. A placeholder host takes the place of this server's address.
  if (ownUsable && !p.binlogFile.empty()) {
    out +=
        "--\n-- To start a replica of this server itself: import the tree on the new\n"
        "-- replica, then run (with this server's address and a replication account):\n";
    out += replicaCommands(p.gtidPosition,
                           {ReplicationConnection{.sourceHost = "this-replica.example.com"}});
  }
  out +=
      "--\n-- To recover to a later moment: import the tree, then replay the binary log\n"
      "-- of this server's source, on the source, from its position (add the later\n"
      "-- binary log files in order):\n";
  for (const ReplicationConnection& c : p.connections) {
    // Each connection's source is labelled only when there are several connections.
    if (p.connections.size() > 1) {
      out += fmt::format("--   (the source of connection {})\n", commentText(sqlString(c.name)));
    }
    out += fmt::format("--   mariadb-binlog --start-position={} {} | mariadb\n",
                       commentText(c.sourcePosition), commentText(c.sourceFile));
  }
  if (ownUsable && !p.binlogFile.empty()) {
    out += "-- or this server's own binary log, on this server:\n";
    out += fmt::format("--   mariadb-binlog --start-position={} {} | mariadb\n",
                       commentText(p.binlogPosition), commentText(p.binlogFile));
  }
  return out;
}

// What the file says when the replication status could not be read.
std::string unknownReplicationText(const SnapshotPosition& p) {
  // Called only for a server not taken as a replica whose replication status could not be read.
  // The note tells the reader how to judge the position should the server be a replica after all.
  return fmt::format(
      "--\n-- Replication status: unknown ({}).\n"
      "-- If this server is a replica, the position above is in its own history,\n"
      "-- which holds the transactions it replicates only when it logs them\n"
      "-- (log_slave_updates is {} here); its source's history stood at\n"
      "-- @@gtid_slave_pos = {}.\n",
      commentText(p.replicationMissing), p.logsReplicated ? "ON" : "OFF",
      commentText(sqlString(p.gtidSlavePosition)));
}

// The file of a server that replicates from none (or whose replication
// status could not be read).
std::string sourceText(const SnapshotPosition& p, const std::string& names) {
  std::string out =
      "-- Position of a consistent export: the point in time of the tables of the\n"
      "-- databases below, in the source server's binary log.\n--\n";
  out += fmt::format("-- Snapshot time (UTC): {}\n", commentText(p.utcTime));
  out += fmt::format("-- Databases: {}\n", commentText(names));
  // With the binary log off there is nothing to replay or replicate from, so the text ends after
  // the GTID position and a note.
  if (!p.binlogOn) {
    out += "-- Binary log: off on the source server (no file, no position)\n";
    out += fmt::format("-- GTID position (@@gtid_current_pos): {}\n", commentText(p.gtidPosition));
    out +=
        "--\n-- A server without a binary log cannot feed a replica or a replay from this point.\n";
    return out;
  }
  out += ownBinlogLines(p, "GTID position");
  out +=
      "--\n-- To start a replica of the source from this tree: import the tree on the\n"
      "-- replica, then run (with the source's address and a replication account):\n";
  // One default connection: no name, a placeholder host, port 3306, and START SLAVE.
  out += replicaCommands(p.gtidPosition, {ReplicationConnection{}});
  // The replay command needs a file. The replica commands above need only the GTID position, so
  // they are written even when the file is unknown.
  if (!p.binlogFile.empty()) {
    out +=
        "--\n-- To recover to a later moment: import the tree, then replay the source's\n"
        "-- binary log from this point (add the later binary log files in order):\n";
    out += fmt::format("--   mariadb-binlog --start-position={} {} | mariadb\n",
                       commentText(p.binlogPosition), commentText(p.binlogFile));
  }
  return out;
}

}  // namespace

std::string positionFileText(const SnapshotPosition& p, const std::vector<std::string>& databases) {
  std::string names;
  // Each database name is quoted as an identifier, and the names are joined by ", ".
  for (const std::string& db : databases) {
    if (!names.empty()) names += ", ";
    names += quoteIdent(db);
  }
  // A replica gets its own text. Any other server gets the source text, plus the
  // unknown-replication note when the status could not be read.
  if (p.isReplica()) return replicaText(p, names);
  std::string out = sourceText(p, names);
  if (!p.replicationMissing.empty()) out += unknownReplicationText(p);
  return out;
}

Status writePositionFile(const std::string& top, const SnapshotPosition& position,
                         const std::vector<std::string>& databases) {
  auto file = tree::HashedFile::Create(top + "/" + kPositionFileName);
  if (!file) return std::unexpected(file.error());
  (*file)->Write(positionFileText(position, databases));
  CORVANE_TRY((*file)->Commit());
  // After Commit, top is synced so the file's directory entry reaches the disk. syncDirectory
  // returns a non-zero error number when that fails.
  if (int err = tree::syncDirectory(top); err != 0) {
    return std::unexpected(SystemError("fsync " + top, err));
  }
  return Ok();
}

Result<bool> removePositionFile(const std::string& top) {
  const std::string path = top + "/" + kPositionFileName;
  if (::unlink(path.c_str()) != 0) {
    // A missing file counts as nothing removed: the result is false, and the directory is not
    // synced.
    if (errno == ENOENT) return false;
    return std::unexpected(SystemError("remove " + path, errno));
  }
  // After an actual removal, the directory is synced so that the deletion itself reaches the disk,
  // and true is returned.
  if (int err = tree::syncDirectory(top); err != 0) {
    return std::unexpected(SystemError("fsync " + top, err));
  }
  return true;
}

}  // namespace corvane::exporter
