#include "progress/tracker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "progress/console.h"
#include "progress/run_record.h"

namespace corvane::progress {

namespace {

constexpr int kCells = 40;
constexpr auto kTick = std::chrono::milliseconds(100);

constexpr int64_t kKiB = int64_t{1} << 10;
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// The share of total that done stands for, in percent: capped at 100, and 0
// when total is below 1.
double percentage(int64_t done, int64_t total) {
  if (total < 1) return 0;
  double pct = static_cast<double>(done) / static_cast<double>(total) * 100;
  return pct > 100 ? 100 : pct;
}

// The 40 bar cells for a percentage: "=" below the filled count, ">" at it,
// spaces after. A negative filled count leaves every cell blank.
std::string barCells(double pct) {
  double filledCells = std::trunc(pct / 100 * kCells);
  int filled = filledCells < 0 ? -1 : static_cast<int>(filledCells);
  std::string cells(kCells, ' ');
  for (int i = 0; i < kCells; ++i) {
    if (i < filled) {
      cells[i] = '=';
    } else if (i == filled) {
      cells[i] = '>';
    }
  }
  return cells;
}

std::mutex trackersMutex;
// Never destroyed: a tracker may outlive the other static objects.
std::vector<Tracker*>& trackers() {
  static auto* list = new std::vector<Tracker*>;
  return *list;
}

}  // namespace

// {fmt} rounds the exact binary value to nearest, ties to even, as printf does.
std::string fmtBytes(int64_t n) {
  if (n >= kGiB) return fmt::format("{:.2f} GB", static_cast<double>(n) / kGiB);
  if (n >= kMiB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMiB);
  if (n >= kKiB) return fmt::format("{:.1f} KB", static_cast<double>(n) / kKiB);
  return fmt::format("{} B", n);
}

Tracker::Tracker(int64_t total, bool quiet, std::FILE* out)
    : total_(total),
      quiet_(quiet),
      terminal_(isTerminal(out)),
      draws_(!quiet && drawsOn(out)),
      hasBar_(draws_ && total > 0),
      out_(out) {
  {
    std::lock_guard lock(trackersMutex);
    trackers().push_back(this);
  }
  if (hasBar_) ticker_ = std::thread([this] { run(); });
}

// Without Close the ticker is stopped and joined, but no final bar is drawn.
Tracker::~Tracker() {
  if (ticker_.joinable()) {
    {
      std::lock_guard stop(stopMu_);
      stopRequested_ = true;
    }
    stopCv_.notify_all();
    ticker_.join();
  }
  std::lock_guard lock(trackersMutex);
  std::erase(trackers(), this);
}

void Tracker::EndOpenLines(std::FILE* out) {
  std::lock_guard list(trackersMutex);
  for (Tracker* t : trackers()) {
    if (t->out_ != out) continue;
    std::lock_guard lock(t->mu_);
    t->silenced_ = true;
    if (t->lastWidth_ > 0) {
      t->writeLocked("\n");
      t->lastWidth_ = 0;
    }
  }
}

void Tracker::Add(int64_t n) {
  if (hasBar_) done_.fetch_add(n);
}

void Tracker::Flush() {
  if (quiet_) return;
  std::lock_guard lock(mu_);
  if (lastWidth_ > 0) {
    writeLocked("\n");
    lastWidth_ = 0;
  }
}

void Tracker::Close() {
  // A second Close finds the ticker already joined and does nothing.
  if (!hasBar_ || !ticker_.joinable()) return;
  {
    std::lock_guard stop(stopMu_);
    stopRequested_ = true;
  }
  stopCv_.notify_all();
  ticker_.join();

  std::lock_guard lock(mu_);
  if (silenced_) return;
  clearLocked();
  printBarLocked(done_.load(), total_);
  writeLocked("\n");
}

void Tracker::logLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  clearLocked();
  writeLocked(line);
}

void Tracker::warnLine(std::string_view text) {
  RunRecord::NoteWarning(text);
  logLine(text);
}

void Tracker::statusLine(std::string_view text) {
  auto width = static_cast<int>(text.size());
  std::string line = "\r";
  line.append(text);
  std::lock_guard lock(mu_);
  if (silenced_) return;
  if (width < lastWidth_) line.append(lastWidth_ - width, ' ');
  writeLocked(line);
  if (width > lastWidth_) lastWidth_ = width;
}

// Ticks come every 100 ms from the start, the first one 100 ms after it; a
// tick missed while drawing is dropped rather than caught up on.
void Tracker::run() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + kTick;
  std::unique_lock stop(stopMu_);
  while (!stopCv_.wait_until(stop, next, [this] { return stopRequested_; })) {
    stop.unlock();
    {
      std::lock_guard lock(mu_);
      printBarLocked(done_.load(), total_);
    }
    stop.lock();
    next += kTick;
    auto now = Clock::now();
    if (next <= now) next += ((now - next) / kTick + 1) * kTick;
  }
}

void Tracker::printBarLocked(int64_t done, int64_t total) {
  if (silenced_) return;
  double pct = percentage(done, total);
  std::string line =
      fmt::format("\r[{}] {:5.1f}%  {} / {}", barCells(pct), pct, fmtBytes(done), fmtBytes(total));
  writeLocked(line);
  auto width = static_cast<int>(line.size()) - 1;
  if (width > lastWidth_) lastWidth_ = width;
}

// On a terminal the open line is wiped, so the log line takes its place;
// elsewhere (a file, with --progress) it is ended, so the log line starts a
// line of its own there too.
void Tracker::clearLocked() {
  if (lastWidth_ <= 0) return;
  if (!terminal_) {
    writeLocked("\n");
    lastWidth_ = 0;
    return;
  }
  std::string line = "\r";
  line.append(lastWidth_, ' ');
  line.push_back('\r');
  writeLocked(line);
  lastWidth_ = 0;
}

// One fwrite per piece of output, flushed at once, so that a line reaches the
// stream whole.
void Tracker::writeLocked(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace corvane::progress
