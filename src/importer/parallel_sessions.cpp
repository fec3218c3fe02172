// The sessions of a parallel import: opening and preparing them for a
// database's table files, running them over the files (each session on a
// thread of its own), and the rule that a table's definition runs while no
// session holds uncommitted rows.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dbutil/interrupt.h"
#include "dbutil/text.h"
#include "importer/importer.h"
#include "importer/table_scheduler.h"
#include "progress/run_record.h"

namespace corvane::importer {

void Importer::releasedRows(Worker& w, TableScheduler& scheduler) {
  if (!w.holdsRows) return;
  w.holdsRows = false;
  --scheduler.holding;
  scheduler.cv.notify_all();
}

Status Importer::yieldToDefinitions(Worker& w, TableScheduler& scheduler,
                                    std::unique_lock<std::mutex>& lock) {
  if (scheduler.defining > 0) {
    if (w.holdsRows) {
      lock.unlock();
      Status committed = execAlways(w, "COMMIT");
      lock.lock();
      if (!committed) return Wrapped("COMMIT: ", std::move(committed).error());
      w.pendingSinceCommit = false;
      w.uncommitted = 0;
      releasedRows(w, scheduler);
    }
    scheduler.cv.wait(lock, [&] { return scheduler.defining == 0; });
  }
  if (!w.holdsRows) {
    w.holdsRows = true;
    ++scheduler.holding;
  }
  return Ok();
}

Status Importer::loadTablesInParallel(const std::string& database,
                                      const std::vector<std::string>& files) {
  const std::string dir = databaseDir(database);
  std::vector<SharedFile> jobs(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    jobs[i].name = files[i];
    jobs[i].path = (std::filesystem::path(dir) / files[i]).string();
    struct stat st {};
    if (lstat(jobs[i].path.c_str(), &st) == 0) jobs[i].size = st.st_size;
    noteLoaded(database, files[i]);
  }
  TableScheduler scheduler;
  for (SharedFile& job : jobs) scheduler.pending.push_back(&job);
  // Largest first, so that the longest file does not start last.
  std::stable_sort(scheduler.pending.begin(), scheduler.pending.end(),
                   [](const SharedFile* a, const SharedFile* b) { return a->size > b->size; });

  auto work = [&](Worker& w) {
    std::unique_lock lock(scheduler.mu);
    for (;;) {
      if (scheduler.stop) return;
      if (!scheduler.pending.empty()) {
        SharedFile* job = scheduler.pending.front();
        scheduler.pending.pop_front();
        scheduler.reading.push_back(job);
        lock.unlock();
        Status st = runSharedFile(w, *job, scheduler);
        lock.lock();
        // runFile committed the file's rows.
        releasedRows(w, scheduler);
        std::erase(scheduler.reading, job);
        if (!st && !scheduler.stop) {
          scheduler.stop = true;
          scheduler.firstFailed = job;
          scheduler.firstError = std::move(st).error();
        }
        scheduler.cv.notify_all();
        continue;
      }
      if (SharedFile* job = scheduler.joinable(); job != nullptr) {
        ++job->joined;
        ++job->working;
        lock.unlock();
        helpSharedFile(w, *job, scheduler);
        lock.lock();
        continue;
      }
      if (scheduler.reading.empty()) return;
      scheduler.cv.wait(lock);
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < workers_.size(); ++i) {
    threads.emplace_back([&work, &w = *workers_[i], &database] {
      progress::DatabaseScope databaseScope(database);  // its warnings are the database's
      work(w);
    });
  }
  work(mainWorker());
  for (std::thread& t : threads) t.join();

  if (scheduler.firstFailed != nullptr) {
    return Wrapped(printableName(scheduler.firstFailed->name) + ": ", *scheduler.firstError);
  }
  return checkInterrupted();
}

Status Importer::prepareSessions(const std::string& database) {
  while (static_cast<int>(workers_.size()) < threads_) {
    workers_.push_back(std::make_unique<Worker>());
  }
  // Each session as the first one is when the table files begin: in the
  // database, without foreign-key checks.
  for (size_t i = 1; i < workers_.size(); ++i) {
    Worker& w = *workers_[i];
    w.database.clear();
    if (auto st = selectDatabase(w, database); !st) {
      return Wrapped("USE " + printableName(database) + ": ", st.error());
    }
    CORVANE_TRY(exec(w, "SET FOREIGN_KEY_CHECKS=0"));
  }
  return Ok();
}

}  // namespace corvane::importer
