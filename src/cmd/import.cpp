/*
 * Registers the `import` subcommand, binds its flags to the one process-wide ImportFlags, and runs
 * it. AddImportCommand must run before the arguments are parsed, so that the parser fills the
 * struct that runImport later reads. runImport checks the flag combinations that cannot work
 * together before it opens any connection. It then builds an importer::Importer from the settings
 * and the handle, and hands the run to runDriver.
 */
#include "cmd/import.h"

#include <exception>
#include <memory>

#include "cmd/report.h"
#include "cmd/root.h"
#include "dbutil/pool.h"
#include "importer/importer.h"
#include "tree/names.h"

namespace corvane::cmd {

// A function-local static, built on the first call: the pointers given to the parser in
// AddImportCommand and the reads in runImport refer to the same object.
ImportFlags& importFlags() {
  static ImportFlags flags;
  return flags;
}

void AddImportCommand(Command& root) {
  Command& cmd =
      root.AddCommand("import", "Import databases from per-table SQL files", "", runImport);
  ImportFlags& f = importFlags();
  FlagSet flags = cmd.Flags();
  flags.StringVar(&f.inputDir, "input", 'i', "./backup", "Input directory");
  flags
      .StringListVar(&f.databases, "databases", 'd', {},
                     "Databases to import (default: all dirs in input)")
      .keepEmpty = true;
  flags.BoolVar(&f.drop, "drop", 0, false, "Drop existing databases before importing");
  flags.BoolVar(&f.relaxed, "relaxed", 'r', false,
                "Disable strict SQL mode during import (SET SESSION sql_mode=''); allows importing "
                "data that violates strict checks such as invalid ENUM values");
  flags.BoolVar(&f.partial, "partial", 0, false,
                "Only import tables whose backup file is newer than the last successful import "
                "(recorded in .last_import in the input directory). With --drop, drops each "
                "changed table individually rather than the whole database.");
  flags
      .StringListVar(&f.tables, "tables", 0, {},
                     "Only load the tables matching these patterns (db.table or table, with * "
                     "and ?), then their databases' triggers; views and routines are not run")
      .keepEmpty = true;
  flags.BoolVar(&f.verify, "verify", 0, false,
                "Check every file to be loaded against its hash trailer first; load nothing "
                "when any file fails");
  // The bounds 1 and importer::kMaxThreads are set on the returned Flag, so --threads 0 or a value
  // above the limit is bounded by the flag itself rather than by runImport.
  Flag& threads = flags.IntVar(&f.threads, "threads", 'j', 1,
                               "Server sessions that load the table files of a database at once "
                               "(1 to 64); a large table file is shared between idle sessions");
  threads.minInt = 1;
  threads.maxInt = importer::kMaxThreads;
  flags.BoolVar(&f.force, "force", 0, false,
                "Load the files that are there when the tree contradicts the manifest of its last "
                "export (an export that did not finish, a copy taken while it wrote); without it "
                "such a tree is refused");
  flags.BoolVar(&f.prune, "prune", 0, false,
                "With --partial: drop the tables that an earlier partial import loaded and that "
                "the tree's manifest no longer lists (dropped on the source); without it they are "
                "named in a warning");
  flags.BoolVar(
      &f.users, "users", 0, false,
      "Also run _users.sql of the input, after every database: creates the missing "
      "accounts and roles and adds their grants (existing accounts keep their passwords)");
  AddRunFlags(flags);
}

Status runImport(Command&, const std::vector<std::string>& words) {
  const GlobalFlags& g = globalFlags();
  const ImportFlags& f = importFlags();
  CORVANE_TRY(BeginRun("import", f.inputDir));
  CORVANE_TRY(refuseWords(words, "-i"));
  // The patterns are parsed before the connection, so a bad --tables value fails without opening
  // one; `patterns` is moved into the importer settings below and is not used after that.
  auto patterns = parseTablePatterns(f.tables);
  if (!patterns) return Wrapped("--tables: ", patterns.error());
  if (!f.tables.empty() && f.partial) {
    // The marker would count the tables left out as loaded.
    return Fail("--tables cannot be combined with --partial");
  }
  if (!f.tables.empty() && f.drop) {
    // DROP DATABASE would take every other table with it.
    return Fail("--drop cannot be combined with --tables");
  }
  if (f.prune && !f.partial) {
    // Only a partial run knows which tables an earlier run loaded.
    return Fail("--prune needs --partial");
  }
  // Any other name has a directory (see tree::databaseDirName).
  for (const std::string& name : f.databases) {
    if (name.empty()) return Fail(tree::unusableDatabaseNameMessage(name));
  }
  // Connecting comes after every flag check, so a refused combination never opens a server
  // session.
  Result<std::unique_ptr<dbutil::Database>> db = dbutil::Connect(connectOptions(""));
  if (!db) return Wrapped("connecting to database: ", std::move(db).error());

  // The importer keeps working on the handle owned by `db`; `db` is declared first, so it is
  // destroyed after the importer.
  importer::Importer importer(**db, {.inputDir = f.inputDir,
                                     .databases = f.databases,
                                     .tables = std::move(*patterns),
                                     .drop = f.drop,
                                     .verbose = g.verbose,
                                     .quiet = g.quiet,
                                     .relaxed = f.relaxed,
                                     .partial = f.partial,
                                     .verify = f.verify,
                                     .threads = f.threads,
                                     .users = f.users,
                                     .force = f.force,
                                     .prune = f.prune});
  // A failed run does not come back here: per the header it prints "Import failed: ..." and ends
  // the process with status 1, so reaching the return means the run finished.
  runDriver("Import", **db, [&] { return importer.Run(); });
  return Ok();
}

}  // namespace corvane::cmd
