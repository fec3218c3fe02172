#include "progress/tracker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "progress/console.h"
#include "progress/run_record.h"

namespace corvane::progress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tracker writes to a temporary file; the test reads it back through the
// descriptor (pread), never through the FILE the tracker writes with, so a
// read while the ticker draws is no data race.
class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status line and the bar are drawn on a terminal.
    SetTerminalForTests(true);
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    fd_ = fileno(out_);
  }
  void TearDown() override {
    SetTerminalForTests(std::nullopt);
    if (out_ != nullptr) std::fclose(out_);
  }

  std::string Written() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return "<fstat failed>";
    std::string s(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = pread(fd_, s.data(), s.size(), 0);
    s.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return s;
  }

  // Waits up to 2 s for the output to contain `piece` after position `from`.
  bool WaitFor(std::string_view piece, size_t from = 0) const {
    auto deadline = Clock::now() + 2s;
    while (Clock::now() < deadline) {
      std::string s = Written();
      if (s.size() >= from && s.find(piece, from) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::FILE* out_ = nullptr;
  int fd_ = -1;
};

// The bar line of 512 KiB done of 1 MiB, with its carriage return.
const std::string kHalfBar =
    "\r[====================>                   ]  50.0%  512.0 KB / 1.0 MB";

std::string Clear(size_t width) { return "\r" + std::string(width, ' ') + "\r"; }

// Removes every leading copy of `piece` from `s` and returns how many there were.
int StripRepeats(std::string_view& s, std::string_view piece) {
  int n = 0;
  while (s.starts_with(piece)) {
    s.remove_prefix(piece.size());
    ++n;
  }
  return n;
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(FmtBytesTest, Boundaries) {
  struct Case {
    int64_t n;
    const char* text;
  };
  const Case cases[] = {
      {-5, "-5 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: a tie, rounded to even
      {1331, "1.3 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {5905580032, "5.50 GB"},
      {INT64_MAX, "8589934592.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtBytes(c.n), c.text) << c.n;
}

// The final bar drawn by Close is the text after the last carriage return,
// whatever the ticker drew before it.
TEST_F(TrackerTest, BarCells) {
  struct Case {
    int64_t done;
    int64_t total;
    const char* line;
  };
  const Case cases[] = {
      {0, 1000, "[>                                       ]   0.0%  0 B / 1000 B\n"},
      {524288, 1048576, "[====================>                   ]  50.0%  512.0 KB / 1.0 MB\n"},
      {999, 1000, "[=======================================>]  99.9%  999 B / 1000 B\n"},
      {1000, 1000, "[========================================] 100.0%  1000 B / 1000 B\n"},
      {2048, 1000, "[========================================] 100.0%  2.0 KB / 1000 B\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    std::rewind(out_);
    {
      Tracker t(c.total, false, out_);
      t.Add(c.done);
      EXPECT_EQ(t.done(), c.done);
      t.Close();
    }
    std::string s = Written();
    EXPECT_EQ(s.substr(s.rfind('\r') + 1), c.line) << c.done << " of " << c.total;
  }
}

// Before the first tick, Close writes exactly one bar line and a line feed. If
// the machine was too slow for that, the ticks' bars must come first, then one
// clear.
TEST_F(TrackerTest, CloseBeforeFirstTick) {
  auto start = Clock::now();
  {
    Tracker t(1048576, false, out_);
    t.Add(524288);
    t.Close();
  }
  auto elapsed = Clock::now() - start;
  std::string s = Written();
  std::string_view rest = s;
  int ticks = StripRepeats(rest, kHalfBar);
  if (elapsed < 100ms) {
    EXPECT_EQ(s, kHalfBar + "\n");
  } else {
    EXPECT_GE(ticks, 1);
    EXPECT_EQ(rest, Clear(kHalfBar.size() - 1) + kHalfBar + "\n");
  }
}

// A log line replaces the bar, and the next tick draws the bar below it. A
// status text wider than the bar keeps its width: the bar does not shrink it.
TEST_F(TrackerTest, TickerRedrawsBarBelowLogLine) {
  const std::string wide(kHalfBar.size() + 10, 's');
  Tracker t(1048576, false, out_);
  t.Add(524288);
  t.Status("{}", wide);
  ASSERT_TRUE(WaitFor(kHalfBar, wide.size()));
  t.Log("loaded {}", "db1");
  size_t afterLog = Written().find("loaded db1\n");
  ASSERT_NE(afterLog, std::string::npos);
  ASSERT_TRUE(WaitFor(kHalfBar, afterLog));
  t.Add(524288);
  t.Close();

  const std::string fullBar =
      "\r[========================================] 100.0%  1.0 MB / 1.0 MB";
  const std::string clear = Clear(kHalfBar.size() - 1);
  std::string s = Written();
  std::string_view rest = s;
  StripRepeats(rest, kHalfBar);  // a tick may come before the status line
  ASSERT_TRUE(rest.starts_with("\r" + wide)) << s;
  rest.remove_prefix(wide.size() + 1);
  EXPECT_GE(StripRepeats(rest, kHalfBar), 1);
  ASSERT_TRUE(rest.starts_with(Clear(wide.size()) + "loaded db1\n")) << s;
  rest.remove_prefix(wide.size() + 2 + 11);
  // Ticks after the second Add draw the full bar.
  EXPECT_GE(StripRepeats(rest, kHalfBar), 1);
  StripRepeats(rest, fullBar);
  EXPECT_EQ(rest, clear + fullBar + "\n");
}

TEST_F(TrackerTest, DestructorWithoutCloseStopsTicker) {
  {
    Tracker t(1000, false, out_);
    t.Add(10);
  }
  std::string s = Written();
  std::string_view rest = s;
  // Ticks may come before and after the Add.
  StripRepeats(rest, "\r[>                                       ]   0.0%  0 B / 1000 B");
  StripRepeats(rest, "\r[>                                       ]   1.0%  10 B / 1000 B");
  EXPECT_EQ(rest, "");
}

// Status, log and flush as the export uses them, on a tracker without a bar.
TEST_F(TrackerTest, StatusLogAndFlush) {
  {
    Tracker t(0, false, out_);
    t.Flush();  // nothing stands on the line: nothing to end
    t.Status("dumping {}.{}", "shop", "orders");
    t.Status("{}", "shop.a");
    t.Status("dumping shop.customers");
    t.Log("exported {} tables", 3);
    t.Log("second");
    t.Status("views");
    t.Flush();
    t.Flush();
    t.Status("routines");
  }
  EXPECT_EQ(Written(),
            "\rdumping shop.orders"
            "\rshop.a" +
                std::string(13, ' ') +  // padded to the 19 bytes of the first text
                "\rdumping shop.customers" + Clear(22) +
                "exported 3 tables\n"
                "second\n"
                "\rviews\n"
                "\rroutines");
}

// Padding and the clear count bytes, not characters.
TEST_F(TrackerTest, WidthCountsBytes) {
  {
    Tracker t(0, false, out_);
    t.Status("Größe");  // 5 characters, 7 bytes
    t.Status("ab");
    t.Log("x");
  }
  EXPECT_EQ(Written(), "\rGröße\rab     " + Clear(7) + "x\n");
}

TEST_F(TrackerTest, QuietWritesNothingAndStartsNoThread) {
  int before = ThreadCount();
  {
    Tracker t(1000, true, out_);
    EXPECT_EQ(ThreadCount(), before);
    t.Status("status");
    t.Log("log {}", 1);
    t.Flush();
    t.Add(500);
    EXPECT_EQ(t.done(), 0);
    std::this_thread::sleep_for(150ms);  // a tick would have come by now
    t.Close();
  }
  EXPECT_EQ(Written(), "");
}

// A warning is a log line that quiet mode prints too.
TEST_F(TrackerTest, WarnPrintsInQuietModeToo) {
  {
    Tracker quiet(0, true, out_);
    quiet.Status("status");
    quiet.Warn("Warning: {} changed", "t1");
  }
  {
    Tracker loud(0, false, out_);
    loud.Status("status");
    loud.Warn("Warning: {} changed", "t2");
  }
  EXPECT_EQ(Written(), "Warning: t1 changed\n\rstatus" + Clear(6) + "Warning: t2 changed\n");
}

TEST_F(TrackerTest, NoTotalMeansNoBar) {
  int before = ThreadCount();
  for (int64_t total : {int64_t{0}, int64_t{-1}}) {
    Tracker t(total, false, out_);
    EXPECT_EQ(ThreadCount(), before);
    t.Add(500);
    EXPECT_EQ(t.done(), 0);
    t.Close();
  }
  EXPECT_EQ(Written(), "");

  // A bar does start a thread, so the count above can see one.
  Tracker withBar(1000, false, out_);
  EXPECT_GT(ThreadCount(), before);
  withBar.Close();
}

// Away from a terminal the status line and the bar are left out unless
// drawing is asked for; drawn there, the open line is ended (not wiped) before
// a log line, so every log line starts a line of its own in the file.
TEST_F(TrackerTest, DrawingFollowsTheTerminalAndTheChoice) {
  struct Case {
    bool terminal;
    Drawing drawing;
    std::string written;
  } cases[] = {
      {false, Drawing::kAuto, "Exporting database: shop\n"},
      {true, Drawing::kNever, "Exporting database: shop\n"},
      {false, Drawing::kAlways, "\r  table t1 (1/2)\nExporting database: shop\n"},
      {true, Drawing::kAuto, "\r  table t1 (1/2)" + Clear(16) + "Exporting database: shop\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.terminal << " " << static_cast<int>(c.drawing));
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    std::rewind(out_);
    SetTerminalForTests(c.terminal);
    SetDrawing(c.drawing);
    int before = ThreadCount();
    {
      Tracker t(c.drawing == Drawing::kAlways || c.terminal ? 0 : 1000, false, out_);
      EXPECT_EQ(ThreadCount(), before);  // no bar where nothing is drawn
      t.Status("  table t1 (1/2)");
      t.Log("Exporting database: {}", "shop");
      t.Close();
    }
    EXPECT_EQ(Written(), c.written);
  }
  SetDrawing(Drawing::kAuto);
}

// A run's failure line, written beside the tracker, follows a status line
// left open on its own line; nothing is drawn after it.
TEST_F(TrackerTest, EndOpenLinesPutsTheFailureOnItsOwnLine) {
  std::FILE* other = std::tmpfile();
  ASSERT_NE(other, nullptr);
  Tracker t(0, false, out_);
  Tracker elsewhere(0, false, other);
  t.Status("  table blobs (1/3)");
  elsewhere.Status("x");
  Tracker::EndOpenLines(out_);
  std::fputs("Export failed: disk full\n", out_);
  std::fflush(out_);
  t.Status("  table blobs (2/3)");
  EXPECT_EQ(Written(), "\r  table blobs (1/3)\nExport failed: disk full\n");
  std::fclose(other);
}

// Warnings are noted in the run's record under the database of the thread
// that printed them, also from quiet trackers; other lines are not.
TEST_F(TrackerTest, WarningsAreNotedUnderTheThreadsDatabase) {
  RunRecord record;
  Tracker t(0, true, out_);
  t.Warn("warning: {}", "of the run");
  t.Log("not a warning");
  std::thread worker([&] {
    DatabaseScope scope("shop");
    t.Warn("warning: {}", "of shop");
  });
  worker.join();
  RunTally tally = record.tally();
  EXPECT_EQ(tally.top.warnings, std::vector<std::string>{"warning: of the run"});
  ASSERT_EQ(tally.databases.size(), 1u);
  EXPECT_EQ(tally.databases[0].name, "shop");
  EXPECT_EQ(tally.databases[0].warnings, std::vector<std::string>{"warning: of shop"});
  EXPECT_EQ(tally.warnings(), 2);
}

}  // namespace
}  // namespace corvane::progress
