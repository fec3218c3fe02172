// Points in time as the last-import marker keeps them: wall-clock time with
// nanoseconds and the zone offset it was written with.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::importer {

struct Instant {
  int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;               // 0 to 999,999,999
  int32_t offsetSeconds = 0;       // east of UTC; only how the instant is shown

  // Year 1, January 1, 00:00:00 UTC: stands for "none".
  static constexpr int64_t kZeroSeconds = -62135596800;

  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // True when `t` lies strictly after this instant.
  bool before(const struct timespec& t) const {
    return seconds < t.tv_sec || (seconds == t.tv_sec && nanos < t.tv_nsec);
  }
  static Instant fromTimespec(const struct timespec& t) {
    return Instant{static_cast<int64_t>(t.tv_sec), static_cast<int32_t>(t.tv_nsec), 0};
  }
  // The current wall-clock time in UTC.
  static Instant now();
};

// Parses an RFC 3339 date-time ("2031-03-14T08:05:09.25Z",
// "2031-03-14T10:05:09+02:00"); nothing when the text is not one.
std::optional<Instant> parseRfc3339(std::string_view text);

// The instant in UTC with the letter Z and the fraction of seconds without
// trailing zeros (none at all for whole seconds): "2031-03-14T08:05:09.25Z".
std::string formatRfc3339Nano(const Instant& t);

// The instant in its own zone offset, without fraction ("Z" for offset 0):
// "2031-03-14T10:05:09+02:00".
std::string formatRfc3339(const Instant& t);

}  // namespace corvane::importer
