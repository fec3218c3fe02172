// The shared state of the table files of a database loaded over several
// sessions (see importer/parallel_tables.cpp): each file as the sessions
// share it, and the scheduler that hands the files out. For the import's
// parallel code alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dbutil/error.h"
#include "importer/importer.h"

namespace corvane::importer {

struct Importer::SharedFile {
  std::string name;  // the file's name in the database directory
  std::string path;
  int64_t size = 0;
  enum class Phase {
    kLeading,    // before the first INSERT: only the reading session
    kInserts,    // sessions may join
    kTrailing,   // after the last INSERT: the joined sessions commit and wait
    kRestoring,  // the file is done: the joined sessions take its trailing settings
  };
  Phase phase = Phase::kLeading;
  std::vector<std::string> leadingSettings;   // SET and USE statements before the first INSERT
  std::vector<std::string> trailingSettings;  // SET statements after the last INSERT
  std::optional<std::string> database;        // the reading session's, at the first INSERT
  struct Item {
    std::string sql;
    int number = 0;
    bool unterminated = false;
  };
  std::deque<Item> queue;  // INSERT statements read and not yet taken, in file order
  int joined = 0;          // sessions that joined and have not left
  int working = 0;         // joined sessions that have not committed their part
  bool helped = false;     // a joined session ran an INSERT statement in this attempt
  int failedAt = 0;        // the lowest failing statement number, 0: none
  std::optional<Error> failure;

  void reset() {
    phase = Phase::kLeading;
    leadingSettings.clear();
    trailingSettings.clear();
    database.reset();
    queue.clear();
    helped = false;
    failedAt = 0;
    failure.reset();
  }
  // Records the failure of statement `number` (INT_MAX: not a statement of
  // the file); the lowest one is the file's.
  void fail(int number, Error error) {
    if (failedAt == 0 || number < failedAt) {
      failedAt = number;
      failure = std::move(error);
    }
    queue.clear();
  }
};

class Importer::TableScheduler {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SharedFile*> pending;   // not yet started, largest first
  std::vector<SharedFile*> reading;  // started and not yet done
  bool stop = false;
  // A statement that defines a table (DROP, CREATE) waits on the server for
  // the transactions of the tables it touches, and the tables they reference;
  // it runs when no session holds uncommitted rows: the sessions commit at
  // their next statement and wait while `defining` is above 0.
  int defining = 0;
  int holding = 0;  // sessions whose holdsRows is set
  bool definitionRuns = false;
  SharedFile* firstFailed = nullptr;
  std::optional<Error> firstError;

  // The file a session left idle joins: the largest whose INSERTs run now.
  SharedFile* joinable() const {
    SharedFile* best = nullptr;
    for (SharedFile* f : reading) {
      if (f->phase != SharedFile::Phase::kInserts || f->failedAt != 0) continue;
      if (best == nullptr || f->size > best->size) best = f;
    }
    return best;
  }
};

}  // namespace corvane::importer
