// One snapshot of the whole server, shared by several readers, and where in
// the binary log it stands.
//
// A session of its own takes the server's backup lock up to BLOCK_COMMIT
// (commits wait; reads and running statements go on; writes to tables
// without transactions wait too). While it is held, every reader starts a
// transaction WITH CONSISTENT SNAPSHOT, so that all of them see the same
// committed data, and the binary log position and the tables of the run are
// read: nothing can commit in between, so they describe that same point.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbutil/database.h"
#include "dbutil/error.h"

namespace corvane::exporter {

// Where the snapshot stands, as the server told it under the lock.
struct SnapshotPosition {
  std::string utcTime{};  // the server's UTC time, "YYYY-MM-DD hh:mm:ss"
  bool binlogOn = false;
  // The binary log file and position; empty when binary logging is off or
  // they could not be read (see missing).
  std::string binlogFile{};
  std::string binlogPosition{};
  // The GTID position: @@gtid_binlog_pos, or @@gtid_current_pos with
  // binary logging off.
  std::string gtidPosition{};
  // What could not be read, and why (e.g. the privilege it needs); empty
  // when nothing is missing.
  std::string missing{};
};

// A base table or sequence of the run as the catalogue listed it under the
// lock.
struct SnapshotTable {
  std::string database;
  std::string name;
  std::string type;    // TABLE_TYPE
  std::string engine;  // ENGINE; see rowsLiveElsewhere
  // Whether its engine has transactions, so that the snapshot covers it.
  bool transactional = true;
  uint64_t dataLength = 0;
  // When its definition was last made (CREATE_TIME); an ALTER, even one that
  // changes no row, sets it anew. Not read, and so empty, for a table whose
  // rows live elsewhere (reading it would open the table, which reaches the
  // other server, or fails when that server is gone).
  std::optional<std::string> createTime;
};

class ServerSnapshot {
 public:
  // Takes the backup lock, waiting at most `lockWaitTimeout` seconds for it,
  // starts `readers` snapshot transactions, reads the position and lists the
  // tables of `databases`. The lock is held until ReleaseLock() or the
  // destruction. Errors say what was missing: the RELOAD privilege, or the
  // lock not granted in time.
  static Result<std::unique_ptr<ServerSnapshot>> Take(dbutil::Database& db, int readers,
                                                      int lockWaitTimeout,
                                                      const std::vector<std::string>& databases);
  // Releases the lock if still held; rolls back the readers still open.
  ~ServerSnapshot();
  ServerSnapshot(const ServerSnapshot&) = delete;
  ServerSnapshot& operator=(const ServerSnapshot&) = delete;

  // Ends the backup lock (BACKUP STAGE END); later calls do nothing.
  Status ReleaseLock();
  // How long the lock was held, in milliseconds (until now while held).
  double lockHeldMs() const;

  std::vector<std::unique_ptr<dbutil::Transaction>>& readers() { return readers_; }
  const SnapshotPosition& position() const { return position_; }
  const std::vector<SnapshotTable>& tables() const { return tables_; }

 private:
  ServerSnapshot() = default;

  std::unique_ptr<dbutil::Session> holder_;
  bool held_ = false;
  std::chrono::steady_clock::time_point lockedAt_;
  std::chrono::steady_clock::time_point releasedAt_;
  std::vector<std::unique_ptr<dbutil::Transaction>> readers_;
  SnapshotPosition position_;
  std::vector<SnapshotTable> tables_;
};

// Lists the base tables and sequences of the databases: those of exactly the names
// given (the catalogue may match names without regard to case). Tables whose
// rows live elsewhere are listed without being opened.
Result<std::vector<SnapshotTable>> listSnapshotTables(dbutil::Database& db,
                                                      const std::vector<std::string>& databases);

}  // namespace corvane::exporter
