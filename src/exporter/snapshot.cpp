#include "exporter/snapshot.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "exporter/exporter.h"

namespace corvane::exporter {
namespace {

constexpr unsigned kSpecificAccessDenied = 1227;  // ER_SPECIFIC_ACCESS_DENIED_ERROR
constexpr unsigned kLockWaitTimeout = 1205;       // ER_LOCK_WAIT_TIMEOUT
constexpr unsigned kServerGone = 2006;            // CR_SERVER_GONE_ERROR
constexpr unsigned kServerLost = 2013;            // CR_SERVER_LOST

// The stages of the backup lock up to the one that blocks commits, each
// taken on its own so that a wait is named by the stage that waited: from
// FLUSH on, new writes to tables without transactions wait; BLOCK_DDL waits
// for the running ones (a long UPDATE of a MyISAM table, say) and for running
// changes of definitions, and blocks new ones; BLOCK_COMMIT waits for running
// commits and blocks new ones.
constexpr std::string_view kStages[] = {"START", "FLUSH", "BLOCK_DDL", "BLOCK_COMMIT"};

// The error of a BACKUP STAGE statement, in words an operator can act on.
Error lockError(const Error& error, std::string_view stage, int lockWaitTimeout) {
  unsigned number = error.serverNumber();
  if (number == kSpecificAccessDenied) {
    return Error::Wrap(
        "a consistent export (--consistent, or --threads above 1) needs the RELOAD privilege "
        "for BACKUP STAGE; --threads 1 without --consistent needs none: ",
        error);
  }
  if (number == kLockWaitTimeout) {
    return Error::Wrap(fmt::format("the backup lock (BACKUP STAGE {}) was not granted within {} "
                                   "seconds (--lock-wait-timeout); another session holds a "
                                   "lock that it waits for: ",
                                   stage, lockWaitTimeout),
                       error);
  }
  return Error::Wrap(fmt::format("BACKUP STAGE {}: ", stage), error);
}

// The value of the first column, or "" for NULL.
std::string textOf(const std::vector<std::optional<std::string>>& row, size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}

// Reads where the snapshot stands, on the holder's session (and the
// replication status on one of `db`'s) while commits are blocked.
Result<SnapshotPosition> readPosition(dbutil::Session& holder, dbutil::Database& db) {
  SnapshotPosition p;
  auto vars = holder.QueryRowValues(
      "SELECT DATE_FORMAT(UTC_TIMESTAMP(), '%Y-%m-%d %H:%i:%s'), @@log_bin, @@gtid_binlog_pos, "
      "@@gtid_current_pos, @@gtid_slave_pos, @@log_slave_updates");
  if (!vars) return Wrapped("reading the binary log position: ", vars.error());
  p.utcTime = textOf(*vars, 0);
  p.binlogOn = textOf(*vars, 1) == "1";
  p.gtidSlavePosition = textOf(*vars, 4);
  p.logsReplicated = textOf(*vars, 5) == "1";
  auto replication = readReplicationStatus(db);
  if (!replication) return std::unexpected(replication.error());
  p.connections = std::move(replication->connections);
  p.replicationMissing = std::move(replication->missing);
  if (!p.binlogOn) {
    p.gtidPosition = textOf(*vars, 3);
    return p;
  }
  p.gtidPosition = textOf(*vars, 2);
  auto status = holder.QueryRowValues("SHOW MASTER STATUS");
  if (!status) {
    if (status.error().serverNumber() == kSpecificAccessDenied) {
      p.missing = "reading them needs the BINLOG MONITOR privilege";
      return p;
    }
    return Wrapped("SHOW MASTER STATUS: ", status.error());
  }
  p.binlogFile = textOf(*status, 0);
  p.binlogPosition = textOf(*status, 1);
  return p;
}

// The list of `count` placeholders for an IN clause: "?, ?, ?".
std::string placeholders(size_t count) {
  std::string in;
  for (size_t i = 0; i < count; ++i) in += i == 0 ? "?" : ", ?";
  return in;
}

// What the catalogue knows of the tables without opening them: name, type,
// engine and whether the engine has transactions.
Result<std::vector<SnapshotTable>> listTableNames(dbutil::Database& db,
                                                  const std::vector<std::string>& databases) {
  auto rows = db.Query(
      "SELECT t.TABLE_SCHEMA, t.TABLE_NAME, t.TABLE_TYPE, COALESCE(t.ENGINE, ''), "
      "COALESCE(e.TRANSACTIONS, 'NO') "
      "FROM information_schema.TABLES t LEFT JOIN information_schema.ENGINES e "
      "ON e.ENGINE = t.ENGINE "
      "WHERE t.TABLE_SCHEMA IN (" +
          placeholders(databases.size()) +
          ") AND t.TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED', 'SEQUENCE') "
          "ORDER BY t.TABLE_SCHEMA, t.TABLE_NAME",
      databases);
  if (!rows) return std::unexpected(rows.error());
  std::vector<SnapshotTable> tables;
  while (rows->Next()) {
    SnapshotTable t;
    std::string transactions;
    CORVANE_TRY(rows->Scan(t.database, t.name, t.type, t.engine, transactions));
    // The catalogue may compare names without regard to letter case.
    if (std::find(databases.begin(), databases.end(), t.database) == databases.end()) continue;
    t.transactional = transactions == "YES";
    tables.push_back(std::move(t));
  }
  CORVANE_TRY(rows->Err());
  return tables;
}

using TableKey = std::pair<std::string, std::string>;
struct TableFacts {
  uint64_t dataLength = 0;
  std::optional<std::string> createTime;
};

// Adds the size and definition time of the tables that `condition` (with
// `params`) selects to `facts`. The catalogue opens every table it gives
// these for.
Status readTableFacts(dbutil::Database& db, const std::string& condition,
                      std::vector<std::string> params, std::map<TableKey, TableFacts>& facts) {
  auto rows = db.Query(
      "SELECT TABLE_SCHEMA, TABLE_NAME, COALESCE(DATA_LENGTH, 0), CREATE_TIME "
      "FROM information_schema.TABLES WHERE " +
          condition,
      std::move(params));
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
    TableKey key;
    std::string length;
    TableFacts f;
    CORVANE_TRY(rows->Scan(key.first, key.second, length, f.createTime));
    f.dataLength = std::strtoull(length.c_str(), nullptr, 10);
    facts[std::move(key)] = std::move(f);
  }
  return rows->Err();
}

using Definitions = std::map<TableKey, std::string>;

// Adds the digest of the columns and indexes of the tables that `condition`
// (on TABLE_SCHEMA and TABLE_NAME, with `params` given once for the columns
// and once for the indexes) selects. Each row of the catalogue is hashed on
// its own and the hashes of a table are combined with XOR, with their count:
// no row is long enough to be cut short, whatever group_concat_max_len.
Status readDefinitionDigests(dbutil::Database& db, const std::string& condition,
                             const std::vector<std::string>& params, Definitions& out) {
  std::vector<std::string> twice = params;
  twice.insert(twice.end(), params.begin(), params.end());
  auto rows = db.Query(
      "SELECT s, n, CONCAT(COUNT(*), ':', "
      "BIT_XOR(CAST(CONV(LEFT(SHA2(d, 256), 16), 16, 10) AS UNSIGNED))) FROM ("
      "SELECT TABLE_SCHEMA AS s, TABLE_NAME AS n, CONCAT_WS(0x1f, 'c', ORDINAL_POSITION, "
      "COLUMN_NAME, COLUMN_TYPE, IFNULL(COLUMN_DEFAULT, 0x1e), IS_NULLABLE, "
      "IFNULL(COLLATION_NAME, 0x1e), EXTRA, IFNULL(GENERATION_EXPRESSION, 0x1e)) AS d "
      "FROM information_schema.COLUMNS WHERE " +
          condition +
          " UNION ALL SELECT TABLE_SCHEMA, TABLE_NAME, CONCAT_WS(0x1f, 'i', INDEX_NAME, "
          "SEQ_IN_INDEX, IFNULL(COLUMN_NAME, 0x1e), NON_UNIQUE, IFNULL(SUB_PART, 0x1e), "
          "INDEX_TYPE) FROM information_schema.STATISTICS WHERE " +
          condition + ") x GROUP BY s, n",
      std::move(twice));
  if (!rows) return std::unexpected(rows.error());
  while (rows->Next()) {
    TableKey key;
    std::string digest;
    CORVANE_TRY(rows->Scan(key.first, key.second, digest));
    out[std::move(key)] = std::move(digest);
  }
  return rows->Err();
}

}  // namespace

Result<std::map<std::pair<std::string, std::string>, std::string>> readDefinitions(
    dbutil::Database& db, const std::vector<SnapshotTable>& tables) {
  std::set<std::string> all, withForeign;
  for (const SnapshotTable& t : tables) {
    all.insert(t.database);
    if (rowsLiveElsewhere(t.engine)) withForeign.insert(t.database);
  }
  std::vector<std::string> plain;
  for (const std::string& name : all) {
    if (!withForeign.contains(name)) plain.push_back(name);
  }
  Definitions found;
  if (!plain.empty()) {
    CORVANE_TRY(readDefinitionDigests(db, "TABLE_SCHEMA IN (" + placeholders(plain.size()) + ")",
                                      plain, found));
  }
  for (const SnapshotTable& t : tables) {
    if (!withForeign.contains(t.database) || rowsLiveElsewhere(t.engine)) continue;
    CORVANE_TRY(readDefinitionDigests(db, "TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                                      {t.database, t.name}, found));
  }
  // The catalogue may match names without regard to case: only the tables
  // asked for, by their exact names.
  Definitions out;
  for (const SnapshotTable& t : tables) {
    auto it = found.find({t.database, t.name});
    if (it != found.end()) out[it->first] = it->second;
  }
  return out;
}

Result<std::vector<SnapshotTable>> listSnapshotTables(dbutil::Database& db,
                                                      const std::vector<std::string>& databases) {
  if (databases.empty()) return std::vector<SnapshotTable>{};
  auto tables = listTableNames(db, databases);
  if (!tables) return std::unexpected(tables.error());

  // A database without tables whose rows live elsewhere is read in one
  // query; in the others each of its own tables is looked up by name, the
  // only way the catalogue leaves the other tables closed.
  std::set<std::string> withForeign;
  for (const SnapshotTable& t : *tables) {
    if (rowsLiveElsewhere(t.engine)) withForeign.insert(t.database);
  }
  std::vector<std::string> plain;
  for (const std::string& name : databases) {
    if (!withForeign.contains(name)) plain.push_back(name);
  }
  std::map<TableKey, TableFacts> facts;
  if (!plain.empty()) {
    CORVANE_TRY(readTableFacts(db,
                               "TABLE_SCHEMA IN (" + placeholders(plain.size()) +
                                   ") AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED', "
                                   "'SEQUENCE')",
                               plain, facts));
  }
  for (const SnapshotTable& t : *tables) {
    if (!withForeign.contains(t.database) || rowsLiveElsewhere(t.engine)) continue;
    CORVANE_TRY(
        readTableFacts(db, "TABLE_SCHEMA = ? AND TABLE_NAME = ?", {t.database, t.name}, facts));
  }
  for (SnapshotTable& t : *tables) {
    auto found = facts.find({t.database, t.name});
    if (found == facts.end()) continue;
    t.dataLength = found->second.dataLength;
    t.createTime = std::move(found->second.createTime);
  }
  return tables;
}

Result<std::unique_ptr<ServerSnapshot>> ServerSnapshot::Take(
    dbutil::Database& db, int readers, int lockWaitTimeout, int maxLockTime,
    const std::vector<std::string>& databases) {
  std::unique_ptr<ServerSnapshot> snap(new ServerSnapshot());
  snap->maxLockTime_ = maxLockTime;
  auto holder = db.OpenSession();
  if (!holder) return std::unexpected(holder.error());
  snap->holder_ = std::move(*holder);
  dbutil::Session& h = *snap->holder_;
  // The holder sends nothing while tables without transactions are read
  // under the lock: its wait_timeout is the longest time the lock may stay
  // held, so that the server ends it when this process cannot (stopped, or
  // its disk hung), and not before.
  CORVANE_TRY(h.Exec(fmt::format("SET SESSION wait_timeout = {}", maxLockTime)));
  {
    // The readers' connections are opened before the lock, which then only
    // waits for their START TRANSACTION.
    std::vector<std::unique_ptr<dbutil::Session>> opened;
    for (int i = 0; i < readers; ++i) {
      auto session = db.OpenSession();
      if (!session) return std::unexpected(session.error());
      opened.push_back(std::move(*session));
    }
  }

  // A replica's appliers are paused while the lock is taken and the position
  // read, and started again under the lock (see exporter/replication.h).
  auto replication = readReplicationStatus(db);
  if (!replication) return std::unexpected(replication.error());
  auto pause = ReplicationPause::Pause(db, *replication);
  if (!pause) return std::unexpected(pause.error());

  // One budget for the wait of all stages: each gets what the ones before
  // left of it, to the nearest whole second (0: granted at once or not at
  // all). While a stage waits, the writes that it blocks wait behind it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lockWaitTimeout);
  for (std::string_view stage : kStages) {
    const auto left =
        std::chrono::round<std::chrono::seconds>(deadline - std::chrono::steady_clock::now())
            .count();
    const Status st = h.Exec(fmt::format("SET SESSION lock_wait_timeout = {}; BACKUP STAGE {}",
                                         std::max<int64_t>(left, 0), stage));
    if (!st) return std::unexpected(lockError(st.error(), stage, lockWaitTimeout));
    snap->held_ = true;
  }
  snap->lockedAt_ = std::chrono::steady_clock::now();

  for (int i = 0; i < readers; ++i) {
    auto tx = db.BeginConsistentSnapshot();
    if (!tx) return Wrapped("begin snapshot transaction: ", tx.error());
    snap->readers_.push_back(std::move(*tx));
  }
  auto position = readPosition(h, db);
  if (!position) return std::unexpected(position.error());
  snap->position_ = std::move(*position);
  snap->position_.replicationNotPaused = pause->notPaused();
  CORVANE_TRY(pause->Resume());
  auto tables = listSnapshotTables(db, databases);
  if (!tables) return Wrapped("listing the tables: ", tables.error());
  // No definition can change while the lock is held: these are the
  // snapshot's.
  auto definitions = readDefinitions(db, *tables);
  if (!definitions) return Wrapped("reading the definitions of the tables: ", definitions.error());
  for (SnapshotTable& t : *tables) {
    if (auto it = definitions->find({t.database, t.name}); it != definitions->end()) {
      t.definition = it->second;
    }
  }
  snap->tables_ = std::move(*tables);
  return snap;
}

ServerSnapshot::~ServerSnapshot() {
  (void)ReleaseLock();
  for (auto& tx : readers_) {
    if (tx) tx->Rollback();
  }
}

Status ServerSnapshot::ReleaseLock() {
  std::lock_guard lock(holderMu_);
  if (lost_) return std::unexpected(Error::Msg(std::string(kLockLostMessage)));
  if (!held_) return Ok();
  held_ = false;
  releasedAt_ = std::chrono::steady_clock::now();
  if (auto st = holder_->Exec("BACKUP STAGE END"); !st) {
    // Closing the session releases the lock all the same.
    holder_.reset();
    const unsigned number = st.error().serverNumber();
    if (number == kServerGone || number == kServerLost) {
      lost_ = true;
      return std::unexpected(Error::Msg(std::string(kLockLostMessage)));
    }
    return Wrapped("BACKUP STAGE END: ", st.error());
  }
  holder_.reset();
  return Ok();
}

Status ServerSnapshot::CheckLockHeld() {
  std::lock_guard lock(holderMu_);
  if (lost_) return std::unexpected(Error::Msg(std::string(kLockLostMessage)));
  if (!held_) return Ok();
  const auto held = std::chrono::steady_clock::now() - lockedAt_;
  // A statement on the holder restarts its idle time: past the bound the
  // run ends the lock itself, as the server would have.
  Status st = held > std::chrono::seconds(maxLockTime_)
                  ? std::unexpected(Error::Msg("held past --max-lock-time"))
                  : holder_->Exec("DO 0");
  if (st) return Ok();
  lost_ = true;
  held_ = false;
  releasedAt_ = std::chrono::steady_clock::now();
  holder_.reset();
  return std::unexpected(Error::Msg(std::string(kLockLostMessage)));
}

double ServerSnapshot::lockHeldMs() const {
  auto end = held_ ? std::chrono::steady_clock::now() : releasedAt_;
  return std::chrono::duration<double, std::milli>(end - lockedAt_).count();
}

}  // namespace corvane::exporter
