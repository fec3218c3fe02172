#include "cmd/export.h"

#include <exception>
#include <memory>

#include "cmd/report.h"
#include "cmd/root.h"
#include "dbutil/pool.h"
#include "exporter/exporter.h"

namespace corvane::cmd {

ExportFlags& exportFlags() {
  static ExportFlags flags;
  return flags;
}

void AddExportCommand(Command& root) {
  Command& cmd =
      root.AddCommand("export", "Export databases to per-table SQL files", "", runExport);
  ExportFlags& e = exportFlags();
  FlagSet flags = cmd.Flags();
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
  AddRunFlags(flags);
}

Status runExport(Command&, const std::vector<std::string>& words) {
  const GlobalFlags& g = globalFlags();
  const ExportFlags& e = exportFlags();
  CORVANE_TRY(BeginRun("export", e.outputDir));
  CORVANE_TRY(refuseWords(words, "-o"));
  auto exclude = parseTablePatterns(e.exclude);
  if (!exclude) return Wrapped("--exclude: ", exclude.error());
  Result<std::unique_ptr<dbutil::Database>> db =
      dbutil::Connect(exporter::exportConnectOptions(connectOptions("")));
  if (!db) return Wrapped("connecting to database: ", std::move(db).error());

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
                                     .history = e.history});
  runDriver("Export", **db, [&] { return exporter.Run(); });
  return Ok();
}

}  // namespace corvane::cmd
