// The text of the position file for the three states of the source's binary
// log: on, off, and on but not readable by the exporting account.
#include "exporter/position_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::exporter {
namespace {

// True when piece occurs anywhere in text; most checks look for pieces rather than the whole file.
bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST(PositionFileTest, SaysWhatTheBinaryLogGives) {
  // The second name holds a backtick, which the Databases line must double inside its backtick
  // quotes.
  const std::vector<std::string> dbs = {"shop", "we`ird"};
  {
    // A source with its binary log on and readable: file, position and GTID position are all set.
    SnapshotPosition on{.utcTime = "2026-12-17 02:00:04",
                        .binlogOn = true,
                        .binlogFile = "mariadb-bin.000412",
                        .binlogPosition = "81930421",
                        .gtidPosition = "0-1-5519073,1-2-7"};
    const std::string text = positionFileText(on, dbs);
    EXPECT_TRUE(has(text, "-- Snapshot time (UTC): 2026-12-17 02:00:04\n")) << text;
    EXPECT_TRUE(has(text, "-- Databases: `shop`, `we``ird`\n")) << text;
    EXPECT_TRUE(has(text,
                    "-- Binary log file: mariadb-bin.000412\n-- Binary log position: "
                    "81930421\n-- GTID position: 0-1-5519073,1-2-7\n"))
        << text;
    // Both recipes are offered: starting a replica from the GTID position, and replaying the
    // binary log from the file and position.
    EXPECT_TRUE(has(text, "--   SET GLOBAL gtid_slave_pos = '0-1-5519073,1-2-7';\n")) << text;
    EXPECT_TRUE(has(text, "MASTER_USE_GTID = slave_pos;")) << text;
    EXPECT_TRUE(has(text,
                    "--   mariadb-binlog --start-position=81930421 mariadb-bin.000412 | "
                    "mariadb\n"))
        << text;
    // Nothing but comment lines: the file runs as no statement.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      EXPECT_TRUE(text.compare(start, 2, "--") == 0) << text.substr(start, end - start);
      start = end + 1;
    }
  }
  {
    // binlogOn is left false and no file or position is set; the GTID position is then labelled
    // @@gtid_current_pos, and no replica recipe is written.
    SnapshotPosition off{.utcTime = "2026-12-17 02:00:04", .gtidPosition = "0-1-9"};
    const std::string text = positionFileText(off, dbs);
    EXPECT_TRUE(has(text, "-- Binary log: off on the source server")) << text;
    EXPECT_TRUE(has(text, "-- GTID position (@@gtid_current_pos): 0-1-9\n")) << text;
    EXPECT_FALSE(has(text, "CHANGE MASTER")) << text;
  }
  {
    // The log is on, but file and position are empty and missing gives the reason, which the text
    // shows in parentheses; the GTID recipe stays and the replay command is dropped.
    SnapshotPosition hidden{.utcTime = "2026-12-17 02:00:04",
                            .binlogOn = true,
                            .gtidPosition = "0-1-9",
                            .missing = "reading them needs the BINLOG MONITOR privilege"};
    const std::string text = positionFileText(hidden, dbs);
    EXPECT_TRUE(has(text,
                    "-- Binary log file and position: unknown (reading them needs the "
                    "BINLOG MONITOR privilege)\n-- GTID position: 0-1-9\n"))
        << text;
    EXPECT_TRUE(has(text, "gtid_slave_pos = '0-1-9'")) << text;
    EXPECT_FALSE(has(text, "mariadb-binlog")) << text;
  }
}

// The file of a server that replicates from none keeps its bytes.
TEST(PositionFileTest, AServerThatIsNoReplicaKeepsItsText) {
  // A server with gtidSlavePosition set but no replication connections; the exact text below has
  // no line for that slave position.
  SnapshotPosition on{.utcTime = "2026-12-17 02:00:04",
                      .binlogOn = true,
                      .binlogFile = "bin.000002",
                      .binlogPosition = "330",
                      .gtidPosition = "0-1-5",
                      .gtidSlavePosition = "0-9-1"};
  // The full text is compared byte for byte, so any change of wording shows here.
  EXPECT_EQ(positionFileText(on, {"shop"}),
            "-- Position of a consistent export: the point in time of the tables of the\n"
            "-- databases below, in the source server's binary log.\n"
            "--\n"
            "-- Snapshot time (UTC): 2026-12-17 02:00:04\n"
            "-- Databases: `shop`\n"
            "-- Binary log file: bin.000002\n"
            "-- Binary log position: 330\n"
            "-- GTID position: 0-1-5\n"
            "--\n"
            "-- To start a replica of the source from this tree: import the tree on the\n"
            "-- replica, then run (with the source's address and a replication account):\n"
            "--   SET GLOBAL gtid_slave_pos = '0-1-5';\n"
            "--   CHANGE MASTER TO MASTER_HOST = 'source.example.com', MASTER_PORT = 3306,\n"
            "--     MASTER_USER = 'repl', MASTER_PASSWORD = '...', MASTER_USE_GTID = slave_pos;\n"
            "--   START SLAVE;\n"
            "--\n"
            "-- To recover to a later moment: import the tree, then replay the source's\n"
            "-- binary log from this point (add the later binary log files in order):\n"
            "--   mariadb-binlog --start-position=330 bin.000002 | mariadb\n");

  // When the account may not read the replication status, the file says so.
  SnapshotPosition hidden = on;
  hidden.replicationMissing = "reading it needs the REPLICA MONITOR privilege";
  const std::string text = positionFileText(hidden, {"shop"});
  // The earlier text stays as it was, and the unknown replication status is only added after it.
  EXPECT_TRUE(text.starts_with(positionFileText(on, {"shop"}))) << text;
  EXPECT_TRUE(has(text,
                  "-- Replication status: unknown (reading it needs the REPLICA MONITOR "
                  "privilege).\n"))
      << text;
  // 0-9-1, absent from the exact text above, is shown here.
  EXPECT_TRUE(has(text, "@@gtid_slave_pos = '0-9-1'.\n")) << text;
}

// A replica's file gives both positions, says which binary log each command
// is for, and marks its own position unusable when it does not log what it
// replicates.
TEST(PositionFileTest, AReplicaGivesItsOwnAndItsSourcesPosition) {
  // A replica on its default connection (empty name) that does not log what it replicates: its own
  // binary log position is marked NOT USABLE and every recipe points at the source.
  SnapshotPosition replica{.utcTime = "2026-12-17 02:00:04",
                           .binlogOn = true,
                           .binlogFile = "replica-bin.000007",
                           .binlogPosition = "4211",
                           .gtidPosition = "0-2-40",
                           .connections = {{.name = "",
                                            .sourceHost = "db1.example.com",
                                            .sourcePort = "3307",
                                            .sourceFile = "db1-bin.000031",
                                            .sourcePosition = "81930421"}},
                           .gtidSlavePosition = "0-1-5519073",
                           .logsReplicated = false};
  {
    // The first checks find the replica notice, and the own position marked NOT USABLE right after
    // the @@gtid_binlog_pos line.
    const std::string text = positionFileText(replica, {"shop"});
    EXPECT_TRUE(has(text, "The exported server is a replica")) << text;
    EXPECT_TRUE(has(text,
                    "-- Binary log file: replica-bin.000007\n-- Binary log position: 4211\n"
                    "-- GTID position (@@gtid_binlog_pos): 0-2-40\n-- NOT USABLE"))
        << text;
    // The source part gives the GTID from @@gtid_slave_pos and, for each connection, the source's
    // host, port, file and position.
    EXPECT_TRUE(has(text,
                    "-- Source GTID position (@@gtid_slave_pos): 0-1-5519073\n"
                    "-- Replication connection '': source db1.example.com:3307\n"
                    "--   Source's binary log file: db1-bin.000031\n"
                    "--   Source's binary log position: 81930421\n"))
        << text;
    // CHANGE MASTER takes the source's host and port from the connection.
    EXPECT_TRUE(has(text,
                    "--   SET GLOBAL gtid_slave_pos = '0-1-5519073';\n"
                    "--   CHANGE MASTER TO MASTER_HOST = 'db1.example.com', MASTER_PORT = 3307,\n"))
        << text;
    EXPECT_TRUE(
        has(text, "binary log\n-- of this server's source, on the source, from its position"))
        << text;
    // The replay command uses the source's file and position, not this server's.
    EXPECT_TRUE(has(text,
                    "--   mariadb-binlog --start-position=81930421 db1-bin.000031 | "
                    "mariadb\n"))
        << text;
    // Its own position is offered for nothing.
    EXPECT_FALSE(has(text, "gtid_slave_pos = '0-2-40'")) << text;
    EXPECT_FALSE(has(text, "replica-bin.000007 | mariadb")) << text;
    // NOT EXACT appears only with replicationNotPaused, which is empty here.
    EXPECT_FALSE(has(text, "NOT EXACT")) << text;
  }
  {
    // It logs what it replicates, from two sources, one of which it could
    // not pause.
    SnapshotPosition logging = replica;
    // With logsReplicated the own position is usable again, and replicationNotPaused adds a NOT
    // EXACT warning that carries its reason.
    logging.logsReplicated = true;
    logging.replicationNotPaused = "pausing it needs the REPLICA ADMIN privilege";
    // A second connection whose name holds a quote: the quote is doubled inside single quotes in
    // CHANGE MASTER, and with two connections the recipe ends in START ALL SLAVES.
    logging.connections.push_back({.name = "o'ther",
                                   .sourceHost = "db9",
                                   .sourcePort = "3306",
                                   .sourceFile = "db9-bin.000002",
                                   .sourcePosition = "77"});
    const std::string text = positionFileText(logging, {"shop"});
    EXPECT_FALSE(has(text, "NOT USABLE")) << text;
    EXPECT_TRUE(has(text,
                    "-- NOT EXACT: replication was not paused for the snapshot (pausing "
                    "it needs the REPLICA ADMIN privilege),\n"))
        << text;
    EXPECT_TRUE(has(text,
                    "--   CHANGE MASTER 'o''ther' TO MASTER_HOST = 'db9', MASTER_PORT = "
                    "3306,\n"))
        << text;
    EXPECT_TRUE(has(text, "--   START ALL SLAVES;\n")) << text;
    // Each source's replay command is headed by the connection it belongs to.
    EXPECT_TRUE(has(text,
                    "--   (the source of connection 'o''ther')\n"
                    "--   mariadb-binlog --start-position=77 db9-bin.000002 | mariadb\n"))
        << text;
    // Since it logs what it replicates, the replica also offers its own GTID and binary log
    // position, for a replica or a replay of this server.
    EXPECT_TRUE(
        has(text, "-- To start a replica of this server itself: import the tree on the new\n"))
        << text;
    EXPECT_TRUE(has(text, "--   SET GLOBAL gtid_slave_pos = '0-2-40';\n")) << text;
    EXPECT_TRUE(has(text,
                    "-- or this server's own binary log, on this server:\n"
                    "--   mariadb-binlog --start-position=4211 replica-bin.000007 | mariadb\n"))
        << text;
  }
  {
    // With its own log off, the text says so, and the source's GTID recipe still stands.
    SnapshotPosition noLog = replica;
    noLog.binlogOn = false;
    const std::string text = positionFileText(noLog, {"shop"});
    EXPECT_TRUE(has(text, "-- Binary log: off on this server (no file, no position)\n")) << text;
    EXPECT_TRUE(has(text, "--   SET GLOBAL gtid_slave_pos = '0-1-5519073';\n")) << text;
  }
}

}  // namespace
}  // namespace corvane::exporter
