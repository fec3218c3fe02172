/*
 * Registers the export subcommand and runs it. AddExportCommand declares each flag with a field of
 * the single ExportFlags object from exportFlags() as its target, so the parser fills that object
 * and runExport later reads the same values from it. runExport refuses positional words, turns
 * --exclude and --chunk-size into their parsed forms, connects to the server and hands an Exporter
 * built from the flags to runDriver. parseSize turns a size such as 256M into bytes.
 */
#include "cmd/export.h"

#include <exception>
#include <memory>

#include "cmd/report.h"
#include "cmd/root.h"
#include "dbutil/pool.h"
#include "exporter/exporter.h"

namespace corvane::cmd {

// A function-local static is made on first call and the same object is returned each time, so the
// targets bound when the flags are declared are the ones runExport reads.
ExportFlags& exportFlags() {
  static ExportFlags flags;
  return flags;
}

void AddExportCommand(Command& root) {
  Command& cmd =
      root.AddCommand("export", "Export databases to per-table SQL files", "", runExport);
  ExportFlags& e = exportFlags();
  FlagSet flags = cmd.Flags();
  // The target holds "./backup" from here on, unless the parser stores another value.
  flags.StringVar(&e.outputDir, "output", 'o', "./backup", "Output directory");
  flags.StringListVar(&e.databases, "databases", 'd', {},
                      "Databases to export (default: all non-system)");
  flags.BoolVar(&e.noData, "no-data", 0, false, "Export schema only (no INSERT statements)");
  flags.StringListVar(&e.exclude, "exclude", 0, {},
                      "Tables to leave out: db.table or table patterns with * and ? (their "
                      "existing files are kept)");
  Flag& threads = flags.IntVar(&e.threads, "threads", 'j', 1,
                               "Server sessions that read tables at once (1 to 64); above 1 the "
                               "export is consistent (see --consistent)");
  // The parser refuses a --threads value outside 1 to exporter::kMaxThreads, as it refuses a
  // non-integer.
  threads.minInt = 1;
  threads.maxInt = exporter::kMaxThreads;
  flags.BoolVar(&e.consistent, "consistent", 0, false,
                "Read every database in one snapshot of the whole server and record its binary "
                "log position in _position.sql (needs the RELOAD privilege)");
  Flag& wait = flags.IntVar(
      &e.lockWaitTimeout, "lock-wait-timeout", 0, exporter::kDefaultLockWaitTimeout,
      "Seconds a consistent export waits for the backup lock that takes its snapshot, all its "
      "stages together; while it waits, writes to tables without transactions (then changes of "
      "definitions, then every commit) on the whole server wait behind it");
  // Like --threads, the wait is limited to whole seconds from 1 to exporter::kMaxLockWaitTimeout.
  wait.minInt = 1;
  wait.maxInt = exporter::kMaxLockWaitTimeout;
  Flag& hold = flags.IntVar(
      &e.maxLockTime, "max-lock-time", 0, exporter::kDefaultMaxLockTime,
      "Seconds a consistent export may hold the backup lock, during which every commit on the "
      "server waits; past them the server ends the lock, even when the export is stopped or "
      "hung, and the export fails with no _position.sql");
  hold.minInt = 1;
  hold.maxInt = exporter::kMaxLockWaitTimeout;
  flags.BoolVar(&e.users, "users", 0, false,
                "Also write the accounts, roles and grants to _users.sql at the top of the output "
                "(mode 0600: it holds password hashes)");
  flags.BoolVar(&e.history, "history", 0, false,
                "Also write the history rows of system-versioned tables, with their period "
                "values (the import restores them)");
  // Kept as text, with an empty default meaning no chunking; runExport parses it with parseSize,
  // so the error can name the flag.
  flags.StringVar(&e.chunkSize, "chunk-size", 0, "",
                  "Write each table larger than SIZE (e.g. 256M) that has a primary key, or a "
                  "unique key over NOT NULL columns, as a definition file and chunk files of about "
                  "SIZE, one per range of its key; later exports keep the ranges, so an unchanged "
                  "chunk keeps its file");
  AddRunFlags(flags);
}

Result<uint64_t> parseSize(std::string_view text) {
  // Reads the leading decimal digits; any value above (UINT64_MAX - 9) / 10 is refused before it
  // is multiplied, so value * 10 + digit cannot wrap.
  uint64_t value = 0;
  size_t at = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    if (value > (UINT64_MAX - 9) / 10) return Fail("the size is too large");
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
  }
  // Text with no leading digit, as "", "M" or "-1", is refused.
  if (at == 0) return Fail("a size is digits with an optional K, M, G or T, like 256M");
  int shift = 0;
  // Exactly one letter may follow the digits, as a binary multiple: K is 2^10, M 2^20, G 2^30, T
  // 2^40, so "256M" gives 256 << 20 = 268435456.
  if (at + 1 == text.size()) {
    switch (text[at]) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      case 'T':
      case 't':
        shift = 40;
        break;
      default:
        return Fail("a size is digits with an optional K, M, G or T, like 256M");
    }
  } else if (at != text.size()) {
    return Fail("a size is digits with an optional K, M, G or T, like 256M");
  }
  // Shifting a value above UINT64_MAX >> shift would lose its high bits, so it is refused instead.
  if (shift > 0 && value > (UINT64_MAX >> shift)) return Fail("the size is too large");
  value <<= shift;
  // The minimum applies after the suffix: "1023" is refused, while "1K" gives 1024 and passes.
  if (value < 1024) return Fail("the size must be at least 1K");
  return value;
}

Status runExport(Command&, const std::vector<std::string>& words) {
  const GlobalFlags& g = globalFlags();
  const ExportFlags& e = exportFlags();
  CORVANE_TRY(BeginRun("export", e.outputDir));
  // Positional words are refused with a pointer to -o, since the output directory is taken only
  // from that flag.
  CORVANE_TRY(refuseWords(words, "-o"));
  // The exclude patterns and the chunk size are checked before connecting, so a bad value fails
  // without opening a server session.
  auto exclude = parseTablePatterns(e.exclude);
  if (!exclude) return Wrapped("--exclude: ", exclude.error());
  // A chunk size of 0 is passed on when --chunk-size is empty.
  uint64_t chunkSize = 0;
  if (!e.chunkSize.empty()) {
    auto size = parseSize(e.chunkSize);
    if (!size) return Wrapped("--chunk-size: ", size.error());
    chunkSize = *size;
  }
  Result<std::unique_ptr<dbutil::Database>> db =
      dbutil::Connect(exporter::exportConnectOptions(connectOptions("")));
  if (!db) return Wrapped("connecting to database: ", std::move(db).error());

  // Every option comes from the export or global flags; the parsed patterns are moved in, and
  // chunkSize is the byte count or 0.
  exporter::Exporter exporter(**db, {.outputDir = e.outputDir,
                                     .databases = e.databases,
                                     .exclude = std::move(*exclude),
                                     .noData = e.noData,
                                     .verbose = g.verbose,
                                     .quiet = g.quiet,
                                     .threads = e.threads,
                                     .consistent = e.consistent,
                                     .lockWaitTimeout = e.lockWaitTimeout,
                                     .maxLockTime = e.maxLockTime,
                                     .users = e.users,
                                     .history = e.history,
                                     .chunkSize = chunkSize});
  runDriver("Export", **db, [&] { return exporter.Run(); });
  return Ok();
}

}  // namespace corvane::cmd
