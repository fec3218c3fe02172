// Events through export and import into another server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/restore.h"
#include "support/test_server.h"

namespace corvane::importer {
namespace {

using corvane::testing::ExportTree;
using corvane::testing::HasOldTime;
using corvane::testing::ImportTree;
using corvane::testing::otherServer;
using corvane::testing::ReadFile;
using corvane::testing::SetOldTime;
using corvane::testing::sharedServer;
using corvane::testing::TempDir;
using corvane::testing::TestServer;

// Each event covers a different case: a recurring event with STARTS, ENDS, DISABLE and a comment;
// one-time events at a past and a future time, created under a +05:30 session time zone; an event
// named in double quotes under ANSI_QUOTES with DISABLE ON SLAVE; and a BEGIN...END body holding
// the text '$$'.
const char* kEvents = R"(
CREATE DATABASE imp_ev; USE imp_ev; CREATE TABLE t (x INT);
CREATE EVENT recurring ON SCHEDULE EVERY 1 HOUR STARTS '2030-01-01 00:00:00'
  ENDS '2031-01-01 00:00:00' ON COMPLETION PRESERVE DISABLE COMMENT 'hourly'
  DO INSERT INTO t VALUES (1);
SET time_zone = '+05:30';
CREATE EVENT past_once ON SCHEDULE AT '2020-01-01 00:00:00' ON COMPLETION PRESERVE
  DO INSERT INTO t VALUES (2);
CREATE EVENT future_once ON SCHEDULE AT '2035-06-01 12:00:00' DO INSERT INTO t VALUES (3);
SET sql_mode = 'ANSI_QUOTES';
CREATE EVENT "quoted" ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE ON SLAVE
  DO INSERT INTO "t" VALUES (4);
SET sql_mode = DEFAULT, time_zone = DEFAULT;
CREATE EVENT dollars ON SCHEDULE EVERY 2 DAY STARTS '2030-01-01 00:00:00'
  DO BEGIN INSERT INTO t SELECT LENGTH('$$'); END;
)";

// Every column of the catalogue that describes an event, and SHOW CREATE.
std::vector<std::string> describeEvents(const TestServer& server) {
  // CONCAT_WS skips NULL arguments, so the IFNULL calls put '-' in place of each NULL column;
  // without them a one-time event's missing interval would shift every field after it.
  std::vector<std::string> out = server.Column(
      "SELECT CONCAT_WS('|', EVENT_NAME, TIME_ZONE, EVENT_BODY, EVENT_DEFINITION, EVENT_TYPE, "
      "IFNULL(EXECUTE_AT, '-'), IFNULL(INTERVAL_VALUE, '-'), IFNULL(INTERVAL_FIELD, '-'), "
      "SQL_MODE, IFNULL(STARTS, '-'), IFNULL(ENDS, '-'), STATUS, ON_COMPLETION, EVENT_COMMENT, "
      "CHARACTER_SET_CLIENT, COLLATION_CONNECTION) "
      "FROM information_schema.EVENTS WHERE EVENT_SCHEMA = 'imp_ev' ORDER BY EVENT_NAME");
  // The catalogue rows alone do not show each event's full text, so SHOW CREATE EVENT is added for
  // each of the five names.
  for (const char* name : {"recurring", "past_once", "future_once", "quoted", "dollars"}) {
    auto handle = server.Connect();
    // SHOW CREATE EVENT returns seven columns, bound in order: name, sql_mode, time_zone, the
    // CREATE text, client character set, connection collation and database collation.
    std::optional<std::string> e, mode, zone, create, cs, co, dbco;
    auto st = handle->QueryRow(std::string("SHOW CREATE EVENT imp_ev.") + name, e, mode, zone,
                               create, cs, co, dbco);
    EXPECT_TRUE(st) << name;
    // A missing column compares as an empty string instead of failing on an empty optional.
    std::string text = create.value_or("");
    // The definer is the restoring account, not the source's.
    text.erase(text.find("DEFINER="), text.find(" EVENT ") - text.find("DEFINER="));
    // The mode and zone are added to the text, so an event re-created under a different session
    // setting shows up as a difference.
    out.push_back(mode.value_or("") + "|" + zone.value_or("") + "|" + text);
  }
  return out;
}

TEST(EventsTest, RoundTripIntoAnotherServer) {
  sharedServer().Exec("DROP DATABASE IF EXISTS imp_ev");
  sharedServer().Exec(kEvents);
  TestServer& target = otherServer();
  target.Exec("DROP DATABASE IF EXISTS imp_ev");

  TempDir tree;
  auto exported = ExportTree(sharedServer(), {"imp_ev"}, tree.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The test re-reads this file later to check that an unchanged export leaves it byte for byte
  // the same.
  const std::string file = tree / "imp_ev/_events.sql";
  std::string first = ReadFile(file);
  // The body of `dollars` holds "$$", so the file ends that event's DROP with $$ and then switches
  // to ;; before its CREATE.
  ASSERT_NE(first.find("DROP EVENT IF EXISTS `dollars`$$\nDELIMITER ;;\n"), std::string::npos)
      << first;

  // With -v the import writes one "  Loading" line per file to stderr, which the next assertion
  // and the later partial run rely on.
  auto imported = ImportTree(target, tree.path(), {"--partial", "-v"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.err.find("  Loading _events.sql"), std::string::npos) << imported.err;
  // Both servers are read the same way, so every catalogue column and every SHOW CREATE text must
  // match after the import.
  EXPECT_EQ(describeEvents(target), describeEvents(sharedServer()));

  // Unchanged events: the same bytes and time, and a partial run passes over them.
  ASSERT_TRUE(SetOldTime(file));
  ASSERT_EQ(ExportTree(sharedServer(), {"imp_ev"}, tree.path()).status, 0);
  EXPECT_EQ(ReadFile(file), first);
  EXPECT_TRUE(HasOldTime(file));
  // Only the target changes; the tree does not, so the next partial run finds nothing new to load
  // and the dropped event stays missing, as the count of 0 shows.
  target.Exec("DROP EVENT imp_ev.recurring");
  imported = ImportTree(target, tree.path(), {"--partial", "-v"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err.find("_events.sql"), std::string::npos) << imported.err;
  EXPECT_EQ(target.Value("SELECT COUNT(*) FROM information_schema.EVENTS "
                         "WHERE EVENT_NAME = 'recurring'"),
            "0");
}

}  // namespace
}  // namespace corvane::importer
