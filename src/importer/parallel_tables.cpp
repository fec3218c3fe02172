// The table files of a database over several sessions.
//
// Each session runs on a thread of its own. An idle session takes the largest
// file not yet started and reads it: the statements before its first INSERT
// (SET, DROP, CREATE) run on that session; its INSERT statements go, in file
// order, into a short queue that the reading session and every session that
// joins the file take from; the statements after its last INSERT run on the
// reading session once every INSERT is done and every joined session has
// committed. A session that joins a file first runs the file's leading SET
// and USE statements, so that the INSERTs run as on the reading session, and
// when the file ends its trailing SET statements, so that it carries the same
// settings as a session that ran the whole file. A file's DROP and CREATE run
// one at a time, once no session holds uncommitted rows: the sessions commit
// at their next statement and wait for it (a table linked to another by a
// foreign key would otherwise wait on that table's open transaction).
//
// The first file that fails stops the run: the other sessions finish the
// statement they run, commit, and take nothing more. Within a file the
// statements are taken from the queue in order, so every statement before a
// failing one has run; the file's error is that of its lowest failing
// statement.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "importer/importer.h"
#include "importer/statements.h"
#include "importer/table_scheduler.h"

namespace corvane::importer {

namespace {

// The statement that stops the reading of a file; never reported: the file's
// own failure, or that of the file that stopped the run, is.
Error stopped() { return Error::Msg("stopped"); }

bool isSetting(std::string_view statement) {
  return startsWithWord(statement, "SET") || startsWithWord(statement, "USE");
}

// Statements that define tables and that the server commits before and
// after.
bool isDefinition(std::string_view statement) {
  for (std::string_view word : {"DROP", "CREATE", "ALTER", "RENAME", "TRUNCATE"}) {
    if (startsWithWord(statement, word)) return true;
  }
  return false;
}

}  // namespace

Status Importer::runSharedFile(Worker& w, SharedFile& job, TableScheduler& scheduler) {
  verboseLog("  Loading table: {}",
             printableName(std::string_view(job.name).substr(0, job.name.size() - 4)));
  Status st = runFile(w, job.path, [&]() -> Status {
    std::unique_lock lock(scheduler.mu);
    job.reset();
    // The file begins: the rows of the one before are committed.
    releasedRows(w, scheduler);
    lock.unlock();
    // Runs queued INSERT statements on this session until at most `keep` are
    // left; false when the file failed or the run stops. Called locked.
    auto runQueued = [&](size_t keep) {
      while (job.queue.size() > keep && job.failedAt == 0 && !scheduler.stop) {
        if (Status yielded = yieldToDefinitions(w, scheduler, lock); !yielded) {
          job.fail(INT_MAX, std::move(yielded).error());
          break;
        }
        if (job.queue.size() <= keep || job.failedAt != 0 || scheduler.stop) break;
        SharedFile::Item item = std::move(job.queue.front());
        job.queue.pop_front();
        lock.unlock();
        Status done = runFileStatement(w, item.sql, item.number, item.unterminated);
        lock.lock();
        if (!done) job.fail(item.number, std::move(done).error());
      }
      return job.failedAt == 0 && !scheduler.stop;
    };
    // Commits this session's rows, so that no joined session waits on their
    // locks, then waits until every joined session has committed its part.
    auto awaitJoined = [&]() -> bool {
      if (job.working > 0) {
        lock.unlock();
        Status committed = execAlways(w, "COMMIT");
        lock.lock();
        if (committed) {
          w.pendingSinceCommit = false;
          w.uncommitted = 0;
          releasedRows(w, scheduler);
        } else {
          job.fail(INT_MAX, Error::Wrap("COMMIT: ", std::move(committed).error()));
        }
      }
      scheduler.cv.wait(lock, [&] { return job.working == 0; });
      return job.failedAt == 0 && !scheduler.stop;
    };

    bool unterminated = false;
    bool fromStatement = false;  // the reading ended for a statement, not for the file
    int lastNumber = 0;
    Status read = forEachStatement(
        job.path,
        [&](std::string_view statement, int number) -> Status {
          lastNumber = number;
          const bool insert = startsWithWord(statement, "INSERT");
          fromStatement = true;
          lock.lock();
          struct Unlock {
            std::unique_lock<std::mutex>& l;
            ~Unlock() {
              if (l.owns_lock()) l.unlock();
            }
          } unlockOnReturn{lock};
          if (job.failedAt != 0 || scheduler.stop) return Fail(stopped());
          // INSERT statements after the first statement that follows the
          // INSERTs (a hand-made file) run on this session, in order.
          if (insert && job.phase != SharedFile::Phase::kTrailing) {
            if (job.phase == SharedFile::Phase::kLeading) {
              auto s = session(w);
              if (s) job.database = (*s)->CurrentDatabase();
              job.phase = SharedFile::Phase::kInserts;
              scheduler.cv.notify_all();
            }
            job.queue.push_back({std::string(statement), number, unterminated});
            if (job.joined > 0) scheduler.cv.notify_all();
            // The queue keeps about two statements per joined session, so that
            // they find work while this one runs a statement.
            if (!runQueued(2 * static_cast<size_t>(job.joined))) return Fail(stopped());
            fromStatement = false;
            return Ok();
          }
          if (job.phase == SharedFile::Phase::kInserts) {
            // The first statement after the INSERTs: all of them first.
            if (!runQueued(0)) return Fail(stopped());
            job.phase = SharedFile::Phase::kTrailing;
            scheduler.cv.notify_all();
            if (!awaitJoined()) return Fail(stopped());
          }
          if (job.phase == SharedFile::Phase::kLeading && isSetting(statement)) {
            job.leadingSettings.emplace_back(statement);
          } else if (job.phase == SharedFile::Phase::kTrailing &&
                     startsWithWord(statement, "SET")) {
            job.trailingSettings.emplace_back(statement);
          }
          // DROP and CREATE before the rows: once no session holds rows.
          // Any other statement but SET and USE may touch rows: as an INSERT.
          const bool defines = job.phase == SharedFile::Phase::kLeading && isDefinition(statement);
          if (defines) {
            if (w.holdsRows) {
              // The server commits before a definition anyway.
              lock.unlock();
              Status committed = execAlways(w, "COMMIT");
              lock.lock();
              if (!committed) {
                job.fail(number, Error::Wrap("COMMIT: ", std::move(committed).error()));
                return Fail(stopped());
              }
              w.pendingSinceCommit = false;
              w.uncommitted = 0;
              releasedRows(w, scheduler);
            }
            ++scheduler.defining;
            scheduler.cv.notify_all();
            // One definition at a time: the server's locks for a table
            // and those it references are not taken in one step.
            scheduler.cv.wait(lock, [&] {
              return (scheduler.holding == 0 && !scheduler.definitionRuns) || scheduler.stop;
            });
            scheduler.definitionRuns = !scheduler.stop;
          } else if (job.phase != SharedFile::Phase::kLeading || !isSetting(statement)) {
            if (Status yielded = yieldToDefinitions(w, scheduler, lock); !yielded) {
              job.fail(number, std::move(yielded).error());
              return Fail(stopped());
            }
          }
          if (scheduler.stop) {
            if (defines) --scheduler.defining;
            scheduler.cv.notify_all();
            return Fail(stopped());
          }
          lock.unlock();
          Status done = runFileStatement(w, statement, number, unterminated);
          lock.lock();
          if (defines) {
            --scheduler.defining;
            scheduler.definitionRuns = false;
            scheduler.cv.notify_all();
          }
          if (!done) {
            job.fail(number, std::move(done).error());
            return Fail(stopped());
          }
          fromStatement = false;
          return Ok();
        },
        &unterminated);

    lock.lock();
    // A file that cannot be read on, after its statement `lastNumber`.
    if (!read && !fromStatement) job.fail(lastNumber + 1, std::move(read).error());
    // When the file ends with INSERT statements, those still queued.
    runQueued(0);
    job.phase = SharedFile::Phase::kTrailing;
    job.queue.clear();
    scheduler.cv.notify_all();
    awaitJoined();
    // The joined sessions take the trailing settings and leave.
    job.phase = SharedFile::Phase::kRestoring;
    scheduler.cv.notify_all();
    scheduler.cv.wait(lock, [&] { return job.joined == 0; });
    if (job.failure) return std::unexpected(*job.failure);
    if (!read) return Fail(stopped());
    return Ok();
  });
  if (st && verbose_) {
    std::lock_guard lock(scheduler.mu);
    if (job.helped) {
      tracker().Log("  Loaded table: {} (its INSERT statements over several sessions)",
                    printableName(std::string_view(job.name).substr(0, job.name.size() - 4)));
    }
  }
  return st;
}

void Importer::helpSharedFile(Worker& w, SharedFile& job, TableScheduler& scheduler) {
  std::unique_lock lock(scheduler.mu);
  std::vector<std::string> settings = job.leadingSettings;
  std::optional<std::string> database = job.database;
  lock.unlock();

  w.currentFile = job.path;
  w.uncommitted = 0;
  // The state the file's leading statements put the reading session in.
  Status ready = Ok();
  for (const std::string& sql : settings) {
    if (ready = exec(w, sql); !ready) break;
  }
  if (ready && database) {
    auto s = session(w);
    if (!s) {
      ready = std::unexpected(s.error());
    } else if ((*s)->CurrentDatabase() != database) {
      ready = exec(w, "USE " + quoteIdent(*database));
    }
  }

  lock.lock();
  if (!ready) {
    job.fail(INT_MAX, Error::Wrap("preparing another session for its INSERT statements: ",
                                  std::move(ready).error()));
  }
  for (;;) {
    const bool go = job.failedAt == 0 && !scheduler.stop;
    if (go && !job.queue.empty()) {
      if (Status yielded = yieldToDefinitions(w, scheduler, lock); !yielded) {
        job.fail(INT_MAX, std::move(yielded).error());
        continue;
      }
      if (job.queue.empty() || job.failedAt != 0 || scheduler.stop) continue;
      SharedFile::Item item = std::move(job.queue.front());
      job.queue.pop_front();
      job.helped = true;
      lock.unlock();
      Status done = runFileStatement(w, item.sql, item.number, item.unterminated);
      lock.lock();
      if (!done) job.fail(item.number, std::move(done).error());
      continue;
    }
    if (!go || job.phase != SharedFile::Phase::kInserts) break;
    if (w.holdsRows || w.pendingSinceCommit) {
      // Nothing to take: commits, so that the reading session never waits on
      // the locks of this one's rows.
      lock.unlock();
      Status committed = execAlways(w, "COMMIT");
      lock.lock();
      if (!committed) {
        job.fail(INT_MAX, Error::Wrap("COMMIT: ", std::move(committed).error()));
      } else {
        w.pendingSinceCommit = false;
        w.uncommitted = 0;
        releasedRows(w, scheduler);
      }
      continue;
    }
    scheduler.cv.wait(lock);
  }
  // Its part is done: its rows are committed, also after a failure.
  lock.unlock();
  Status committed = finishFile(w, Ok());
  lock.lock();
  if (!committed) job.fail(INT_MAX, std::move(committed).error());
  releasedRows(w, scheduler);
  --job.working;
  scheduler.cv.notify_all();
  scheduler.cv.wait(lock, [&] { return job.phase == SharedFile::Phase::kRestoring; });
  const bool restore = job.failedAt == 0;
  settings = job.trailingSettings;
  lock.unlock();

  Status restored = Ok();
  if (restore) {
    for (const std::string& sql : settings) {
      if (restored = exec(w, sql); !restored) break;
    }
    auto s = session(w);
    if (restored && !w.database.empty() && s && (*s)->CurrentDatabase() != w.database) {
      restored = selectDatabase(w, w.database);
    }
  }
  lock.lock();
  if (!restored) {
    job.fail(INT_MAX, Error::Wrap("restoring another session's settings after the file: ",
                                  std::move(restored).error()));
  }
  --job.joined;
  scheduler.cv.notify_all();
}

}  // namespace corvane::importer
