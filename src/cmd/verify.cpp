/*
 * The `verify` subcommand checks a backup tree offline. Its flags live in one process-wide
 * VerifyFlags. runVerify begins a run and refuses stray words and empty names. It then lists the
 * database directories and runs VerifyTree with schema and manifest checks. The result goes to the
 * run's report, the summary is printed, and the run ends through EndRun, with exit status 1 when
 * any problem was found.
 */
#include "cmd/verify.h"

#include <cstdio>
#include <cstdlib>

#include "cmd/report.h"
#include "cmd/root.h"
#include "dbutil/text.h"
#include "tree/listing.h"
#include "tree/names.h"
#include "tree/verify.h"

namespace corvane::cmd {

VerifyFlags& verifyFlags() {
  static VerifyFlags flags;
  return flags;
}

void AddVerifyCommand(Command& root) {
  Command& cmd = root.AddCommand(
      "verify", "Check the files of a backup tree against their hash trailers",
      "Reads every .sql file of the chosen database directories, computes the SHA-256 of its\n"
      "content and compares it with the digest in the file's trailer. Prints one line for each\n"
      "file that has no trailer, a malformed one or a different digest, then a summary; exits\n"
      "with status 1 when any file fails. With the tree's _manifest.sql, also reports a file\n"
      "it lists that is missing or differs from it, a database directory it does not list, an\n"
      "export that did not finish, and temporary files an export left. Connects to no server.",
      runVerify);
  VerifyFlags& f = verifyFlags();
  FlagSet flags = cmd.Flags();
  flags.StringVar(&f.inputDir, "input", 'i', "./backup", "Input directory");
  // keepEmpty keeps an empty name in the list so the loop below can refuse it instead of dropping
  // it silently.
  flags
      .StringListVar(&f.databases, "databases", 'd', {},
                     "Databases to check (default: all dirs in input)")
      .keepEmpty = true;
  AddRunFlags(flags);
}

Status runVerify(Command&, const std::vector<std::string>& words) {
  const GlobalFlags& g = globalFlags();
  const VerifyFlags& f = verifyFlags();
  // The run begins first, so any failure returned after it still ends this run and its report
  // through Execute.
  CORVANE_TRY(BeginRun("verify", f.inputDir));
  CORVANE_TRY(refuseWords(words, "-i"));
  // Any other name has a directory (see tree::databaseDirName).
  for (const std::string& name : f.databases) {
    if (name.empty()) return Fail(tree::unusableDatabaseNameMessage(name));
  }
  // The input directory must be there, also when the databases are named.
  auto databases = tree::listDatabaseNames(f.inputDir);
  if (!databases) exitRunFailed("Verify", databases.error());
  // Names given on the command line replace the listing; they are not checked against it here.
  if (!f.databases.empty()) *databases = f.databases;

  tree::VerifyOptions options;
  options.quiet = g.quiet;
  options.printProblems = true;
  options.requireSchema = true;
  options.checkManifest = true;
  options.topFiles.assign(std::begin(tree::kTopFiles), std::end(tree::kTopFiles));
  auto report = tree::VerifyTree(f.inputDir, *databases, options);
  if (!report) exitRunFailed("Verify", report.error());
  NoteVerifyReport(*report);
  // A wrong path in a monitoring script must not read as a good backup.
  if (report->problems.empty() && report->databaseFiles == 0) {
    exitRunFailed("Verify", Error::Msg(printableName(f.inputDir) +
                                       ": no database directory holds a backup file: not a "
                                       "backup tree"));
  }
  // Quiet mode prints only what went wrong.
  if (!g.quiet || !report->problems.empty()) {
    std::string line = report->summary() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // Exits here instead of returning the failure, since returning it would make Execute print the
  // summary a second time.
  if (!report->problems.empty()) {
    const Error failure = Error::Msg(report->summary());
    EndRun(1, &failure);
    std::exit(1);
  }
  EndRun(0, nullptr);
  return Ok();
}

}  // namespace corvane::cmd
