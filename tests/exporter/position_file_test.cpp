// The text of the position file for the three states of the source's binary
// log: on, off, and on but not readable by the exporting account.
#include "exporter/position_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::exporter {
namespace {

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST(PositionFileTest, SaysWhatTheBinaryLogGives) {
  const std::vector<std::string> dbs = {"shop", "we`ird"};
  {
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
    SnapshotPosition off{.utcTime = "2026-12-17 02:00:04", .gtidPosition = "0-1-9"};
    const std::string text = positionFileText(off, dbs);
    EXPECT_TRUE(has(text, "-- Binary log: off on the source server")) << text;
    EXPECT_TRUE(has(text, "-- GTID position (@@gtid_current_pos): 0-1-9\n")) << text;
    EXPECT_FALSE(has(text, "CHANGE MASTER")) << text;
  }
  {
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

}  // namespace
}  // namespace corvane::exporter
