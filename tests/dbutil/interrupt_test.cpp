// The signal handlers that stop a run. Each case runs in a child process of
// its own (a death test), since a recorded signal stays for the process.
#include "dbutil/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Ends the child with status 0 when `ok`, else prints `what` and ends with 1.
[[noreturn]] void finish(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  _exit(ok ? 0 : 1);
}

TEST(InterruptTest, TheFirstSignalIsRecordedAndNamed) {
  const std::pair<int, std::string> cases[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [sig, name] : cases) {
    auto child = [sig, &name] {
      installInterruptHandlers();
      if (interruptSignal() != 0 || !checkInterrupted()) finish(false, "recorded before a signal");
      raise(sig);
      Status st = checkInterrupted();
      finish(
          interruptSignal() == sig && !st && st.error().message() == "interrupted (" + name + ")",
          st ? "no error" : st.error().message());
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << name;
  }
}

TEST(InterruptTest, ASecondSignalEndsTheProcessByIt) {
  EXPECT_EXIT(
      {
        installInterruptHandlers();
        raise(SIGINT);
        raise(SIGINT);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(
      {
        installInterruptHandlers();
        raise(SIGHUP);
        raise(SIGTERM);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(InterruptTest, ASignalIgnoredAtStartStaysIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        installInterruptHandlers();
        raise(SIGHUP);
        finish(interruptSignal() == 0, "SIGHUP was recorded");
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
