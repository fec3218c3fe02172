// The consistent export: one snapshot of the whole server, tables read by
// several sessions at once, and _position.sql written last.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "exporter/exporter.h"
#include "exporter/literal.h"
#include "exporter/position_file.h"
#include "exporter/snapshot.h"
#include "exporter/users.h"
#include "progress/run_record.h"
#include "tree/commit_batch.h"
#include "tree/file_util.h"
#include "tree/hashed_file.h"

namespace corvane::exporter {
namespace {

// At most this many tables are named in the warning that the tree is not one
// point in time.
constexpr size_t kNamedChanges = 10;

std::string tableLabel(const SnapshotTable& t) {
  return printableName(t.database) + "." + printableName(t.name);
}

// Whether the definition of `t` (its columns and indexes) is no longer the
// snapshot's; a table that is gone has changed too.
Result<bool> definitionChanged(dbutil::Database& db, const SnapshotTable& t) {
  if (t.definition.empty()) return false;
  auto now = readDefinitions(db, {t});
  if (!now) return std::unexpected(now.error());
  auto found = now->find({t.database, t.name});
  return found == now->end() || found->second != t.definition;
}

// What the status line shows while the tables with these numbers are read.
std::string inFlightText(const std::set<size_t>& inFlight, size_t total) {
  if (inFlight.empty()) return {};
  size_t lo = *inFlight.begin(), hi = *inFlight.rbegin();
  if (lo == hi) return fmt::format("  table {} of {}", lo, total);
  return fmt::format("  tables {}-{} of {}", lo, hi, total);
}

// Notes the snapshot's binary log position in the run's record.
void notePosition(const SnapshotPosition& p, bool written) {
  progress::RunRecord::NotePosition({.binlogFile = p.binlogFile,
                                     .binlogPosition = p.binlogPosition,
                                     .gtidPosition = p.gtidPosition,
                                     .written = written});
}

}  // namespace

Status Exporter::readTables(ServerSnapshot& snapshot, const std::vector<const SnapshotTable*>& jobs,
                            size_t first, size_t total, bool endReaders,
                            std::vector<std::string>& notOnePoint) {
  // Under the lock, each file is committed only while the lock still holds:
  // a table without transactions read after its loss may hold later rows.
  std::function<Status()> beforeCommit;
  if (!endReaders) beforeCommit = [&snapshot] { return snapshot.CheckLockHeld(); };
  const size_t readers = std::min(snapshot.readers().size(), jobs.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards failure, inFlight, notOnePoint
  std::optional<Error> failure;
  std::set<size_t> inFlight;

  auto fail = [&](Error error) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(error);
    stop = true;
  };
  auto work = [&](dbutil::Transaction& tx) {
    StopScope scope(stop);
    // Several readers keep the cores busy; one leaves the hashing and
    // writing of its files to a second thread.
    std::optional<tree::HashedFile::SameThreadScope> sameThread;
    if (readers > 1) sameThread.emplace();
    tree::CommitBatch batch;
    Status result = [&]() -> Status {
      for (;;) {
        if (stop.load()) return Ok();
        const size_t i = next.fetch_add(1);
        if (i >= jobs.size()) return Ok();
        const SnapshotTable& t = *jobs[i];
        progress::DatabaseScope databaseScope(t.database);
        const size_t number = first + i + 1;
        CORVANE_TRY(checkInterrupted());
        CORVANE_TRY(batch.Check());  // a table file before this one failed to settle
        const std::string context =
            "exporting database " + quoteText(t.database) + ": table " + quoteText(t.name) + ": ";
        // A definition changed after the snapshot is told after the run (in
        // one query for all tables), or by the read's failure: a table rebuilt
        // since fails in the snapshot, one changed in place is read in its
        // current definition.
        {
          std::lock_guard lock(mu);
          inFlight.insert(number);
          tracker().Status("{}", inFlightText(inFlight, total));
        }
        verboseLog("  Table: {} (database {})", printableName(t.name), printableName(t.database));
        batch.HandOver(context);
        Status st = exportTable(tx, t.database, TableEntry{t.name, t.type, t.engine},
                                databaseDir(t.database), beforeCommit);
        {
          std::lock_guard lock(mu);
          inFlight.erase(number);
        }
        if (st) continue;
        CORVANE_TRY(batch.Wait());  // an earlier table's failure comes first
        if (snapshot.lockLost()) return std::unexpected(st.error());
        bool changed = skipChangedTable(t.database, t.name, st.error());
        if (!changed && !partlyWritten(t.database, t.name)) {
          // Any error of a table whose definition changed under the run (a
          // column dropped since its columns were listed, say) is that
          // table's change, not the run's failure.
          auto differs = definitionChanged(db_, t);
          if (!differs) return Wrapped(context, differs.error());
          changed = *differs;
          if (changed) warnChangedTable(t.database, t.name, st.error().message(), /*gone=*/false);
        }
        if (changed) {
          std::lock_guard lock(mu);
          notOnePoint.push_back(tableLabel(t));
          continue;
        }
        return Wrapped(context, st.error());
      }
    }();
    Status finished = batch.Finish();
    if (!result) {
      fail(result.error());
    } else if (!finished) {
      fail(finished.error());
    } else if (endReaders) {
      if (auto st = tx.Commit(); !st)
        fail(Error::Wrap("commit snapshot transaction: ", st.error()));
    }
  };

  std::vector<std::thread> threads;
  for (size_t r = 0; r < readers; ++r) {
    dbutil::Transaction& tx = *snapshot.readers()[r];
    threads.push_back(tree::startQuietThread([&work, &tx] { work(tx); }));
  }
  for (std::thread& thread : threads) thread.join();
  if (failure) return std::unexpected(std::move(*failure));
  if (endReaders) {
    for (size_t r = readers; r < snapshot.readers().size(); ++r) {
      if (auto st = snapshot.readers()[r]->Commit(); !st) {
        return Wrapped("commit snapshot transaction: ", st.error());
      }
    }
  }
  return Ok();
}

Status Exporter::exportConsistent(const std::vector<std::string>& given,
                                  const std::vector<AccountStatements>* accounts) {
  // Every name is checked before the snapshot; a name given twice is
  // exported once, since one snapshot serves the whole run.
  std::vector<std::string> names;
  for (const std::string& name : given) {
    if (name.empty()) {
      return Wrapped("exporting database " + quoteText(name) + ": ",
                     Error::Msg(tree::unusableDatabaseNameMessage(name)));
    }
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  if (names.empty()) {
    if (accounts != nullptr) {
      if (auto st = writeUsersFile(*accounts); !st) {
        return Wrapped("exporting accounts: ", st.error());
      }
    }
    return Ok();
  }
  readMaxAllowedPacket();  // once, before the readers share it

  auto taken = ServerSnapshot::Take(db_, threads_, lockWaitTimeout_, maxLockTime_, names);
  if (!taken) return Wrapped("taking the snapshot: ", taken.error());
  ServerSnapshot& snapshot = **taken;
  notePosition(snapshot.position(), /*written=*/false);

  // Tables without transactions are read while commits and their writes
  // wait; the others, largest first, after the lock is released.
  std::vector<const SnapshotTable*> locked, rest;
  for (const SnapshotTable& t : snapshot.tables()) {
    if (anyMatches(exclude_, t.database, t.name)) {
      verboseLog("  Excluded: {} (database {})", printableName(t.name), printableName(t.database));
      noteKeptTable(t.database, t.name, false);
      continue;
    }
    // A table whose rows live elsewhere is not read, so never under the lock.
    (t.transactional || rowsLiveElsewhere(t.engine) ? rest : locked).push_back(&t);
  }
  auto largestFirst = [](const SnapshotTable* a, const SnapshotTable* b) {
    return a->dataLength > b->dataLength;
  };
  std::stable_sort(locked.begin(), locked.end(), largestFirst);
  std::stable_sort(rest.begin(), rest.end(), largestFirst);
  const size_t total = locked.size() + rest.size();
  auto releaseLock = [&](std::optional<double> lockedMs) -> Status {
    CORVANE_TRY(snapshot.ReleaseLock());
    if (!lockedMs) {
      verboseLog("Backup lock held for {:.1f} ms", snapshot.lockHeldMs());
    } else {
      verboseLog(
          "Backup lock held for {:.1f} ms, {:.1f} ms of it to read {} tables without "
          "transactions",
          snapshot.lockHeldMs(), *lockedMs, locked.size());
    }
    return Ok();
  };
  // Nothing to read under the lock: it is held only while the snapshot is
  // taken, not while the tree is prepared.
  if (locked.empty()) CORVANE_TRY(releaseLock(std::nullopt));

  CORVANE_TRY(lockTree());
  if (accounts != nullptr) {
    if (auto st = writeUsersFile(*accounts); !st) {
      return Wrapped("exporting accounts: ", st.error());
    }
  }
  for (const std::string& name : names) {
    CORVANE_TRY(checkInterrupted());
    tracker().Log("Exporting database: {}", printableName(name));
    progress::RunRecord::NoteDatabase(name);
    progress::DatabaseScope databaseScope(name);
    if (auto st = prepareDatabaseDir(name, databaseDir(name)); !st) {
      return Wrapped("exporting database " + quoteText(name) + ": ", st.error());
    }
  }

  std::vector<std::string> notOnePoint;
  if (!locked.empty()) {
    const auto lockedStart = std::chrono::steady_clock::now();
    CORVANE_TRY(readTables(snapshot, locked, 0, total, /*endReaders=*/false, notOnePoint));
    CORVANE_TRY(releaseLock(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - lockedStart)
            .count()));
  }

  for (const std::string& name : names) {
    auto columns = getTableColumns(name);
    if (!columns) {
      return Wrapped("exporting database " + quoteText(name) + ": ", columns.error());
    }
    columns_[name] = std::move(*columns);
  }
  CORVANE_TRY(readTables(snapshot, rest, locked.size(), total, /*endReaders=*/true, notOnePoint));
  tracker().Flush();

  // A database's views, routines, triggers and events after its tables.
  tree::CommitBatch batch;
  for (const std::string& name : names) {
    CORVANE_TRY(checkInterrupted());
    progress::DatabaseScope databaseScope(name);
    if (auto st = exportObjects(name, databaseDir(name)); !st) {
      return Wrapped("exporting database " + quoteText(name) + ": ", st.error());
    }
  }
  CORVANE_TRY(batch.Finish());
  columns_.clear();

  // A definition changed while its table was read (an ALTER that raised no
  // error in the reader) leaves a file that may not be of the snapshot.
  auto now = listSnapshotTables(db_, names);
  if (!now) return Wrapped("listing the tables: ", now.error());
  // Its columns and indexes tell a change in the snapshot's second too.
  auto definitions = readDefinitions(db_, *now);
  if (!definitions) return Wrapped("reading the definitions of the tables: ", definitions.error());
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> times;
  for (SnapshotTable& t : *now) times[{t.database, t.name}] = std::move(t.createTime);
  for (const auto* group : {&locked, &rest}) {
    for (const SnapshotTable* t : *group) {
      const std::string label = tableLabel(*t);
      if (std::find(notOnePoint.begin(), notOnePoint.end(), label) != notOnePoint.end()) continue;
      auto found = times.find({t->database, t->name});
      auto definition = definitions->find({t->database, t->name});
      const bool redefined = !t->definition.empty() && (definition == definitions->end() ||
                                                        definition->second != t->definition);
      if (found == times.end() || found->second != t->createTime || redefined) {
        notOnePoint.push_back(label);
      }
    }
  }

  if (!notOnePoint.empty()) {
    std::string named;
    for (size_t i = 0; i < notOnePoint.size() && i < kNamedChanges; ++i) {
      named += (i == 0 ? "" : ", ") + notOnePoint[i];
    }
    if (notOnePoint.size() > kNamedChanges) {
      named += fmt::format(" and {} more", notOnePoint.size() - kNamedChanges);
    }
    tracker().Warn(
        "Warning: this tree is not one point in time: {} changed during the export ({}); no {} "
        "is written, since a replica or a recovery started from it would diverge",
        notOnePoint.size() == 1 ? "a table" : fmt::format("{} tables", notOnePoint.size()), named,
        kPositionFileName);
    return Ok();
  }
  CORVANE_TRY(checkInterrupted());
  CORVANE_TRY(writePositionFile(topDir(), snapshot.position(), names));
  notePosition(snapshot.position(), /*written=*/true);
  verboseLog("Wrote {}", kPositionFileName);
  if (const std::string& why = snapshot.position().replicationNotPaused; !why.empty()) {
    tracker().Warn(
        "Warning: this server's replication was not paused for the snapshot ({}): tables "
        "without transactions may hold changes beyond the position in its source's history "
        "that {} gives",
        why, kPositionFileName);
  }
  return Ok();
}

}  // namespace corvane::exporter
