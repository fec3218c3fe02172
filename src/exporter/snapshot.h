// One snapshot of the whole server, shared by several readers, and where in
// the binary log it stands.
//
// A session of its own takes the server's backup lock up to BLOCK_COMMIT
// (commits wait; reads and running statements go on; writes to tables
// without transactions wait too). While it is held, every reader starts a
// transaction WITH CONSISTENT SNAPSHOT, so that all of them see the same
// committed data, and the binary log position and the tables of the run are
// read: nothing can commit in between, so they describe that same point.
//
// The lock is bounded both ways: the wait for it (all stages together) by
// the lock wait budget, and the time it is held by the holder's wait_timeout
// (the holder sends nothing while it holds, so the server ends its session,
// and with it the lock, when the process cannot go on) and by the run itself.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dbutil/database.h"
#include "dbutil/error.h"
#include "exporter/replication.h"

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
  // The server's replication connections: a replica has one or more.
  std::vector<ReplicationConnection> connections{};
  // Why the replication status could not be read (so that whether the server
  // is a replica is unknown); empty when it was read.
  std::string replicationMissing{};
  // Why the appliers of a replica could not be paused for the snapshot, so
  // that tables without transactions may hold a change beyond the position
  // in the source's history; empty when they were.
  std::string replicationNotPaused{};
  // Where its replication stood in its sources' history: @@gtid_slave_pos.
  std::string gtidSlavePosition{};
  // Whether it writes the transactions it replicates to its own binary log
  // (log_slave_updates), so that its own position serves its replicas.
  bool logsReplicated = false;

  bool isReplica() const { return !connections.empty(); }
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
  // A digest of its columns and indexes as the catalogue gives them, to tell
  // any change of its definition after the snapshot, whatever the second;
  // empty when the catalogue gave none.
  std::string definition{};
};

// The message of a run whose backup lock ended before it was done with it.
inline constexpr std::string_view kLockLostMessage =
    "the backup lock's session ended (killed or timed out): the tree would not be one point in "
    "time";

class ServerSnapshot {
 public:
  // Takes the backup lock, waiting at most `lockWaitTimeout` seconds for all
  // its stages together, starts `readers` snapshot transactions, reads the
  // position and lists the tables of `databases`. The lock is held until
  // ReleaseLock() or the destruction, and at most `maxLockTime` seconds:
  // the server ends the holder's session after that long without a
  // statement. Errors say what was missing: the RELOAD privilege, or the
  // lock not granted in time (naming the stage that waited).
  static Result<std::unique_ptr<ServerSnapshot>> Take(dbutil::Database& db, int readers,
                                                      int lockWaitTimeout, int maxLockTime,
                                                      const std::vector<std::string>& databases);
  // Releases the lock if still held; rolls back the readers still open.
  ~ServerSnapshot();
  ServerSnapshot(const ServerSnapshot&) = delete;
  ServerSnapshot& operator=(const ServerSnapshot&) = delete;

  // Ends the backup lock (BACKUP STAGE END); later calls do nothing. A lock
  // whose session ended before is reported with kLockLostMessage.
  Status ReleaseLock();
  // Whether the lock is still held: fails with kLockLostMessage when its
  // session ended, and when the run has held it longer than its bound. Safe
  // to call from several threads.
  Status CheckLockHeld();
  // Whether CheckLockHeld() or ReleaseLock() found the lock lost.
  bool lockLost() const { return lost_.load(); }
  // How long the lock was held, in milliseconds (until now while held).
  double lockHeldMs() const;

  std::vector<std::unique_ptr<dbutil::Transaction>>& readers() { return readers_; }
  const SnapshotPosition& position() const { return position_; }
  const std::vector<SnapshotTable>& tables() const { return tables_; }

 private:
  ServerSnapshot() = default;

  std::unique_ptr<dbutil::Session> holder_;
  bool held_ = false;
  std::atomic<bool> lost_{false};
  int maxLockTime_ = 0;
  std::mutex holderMu_;  // guards the holder's session and held_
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

// The digest of the columns and indexes of each of `tables`, by database and
// table name (see SnapshotTable::definition): one query for the databases
// without tables whose rows live elsewhere, one per table in the others (so
// that those tables stay closed; they get no digest).
Result<std::map<std::pair<std::string, std::string>, std::string>> readDefinitions(
    dbutil::Database& db, const std::vector<SnapshotTable>& tables);

}  // namespace corvane::exporter
