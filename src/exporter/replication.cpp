/*
 * Reads the server's replication connections from SHOW ALL SLAVES STATUS, then stops and restarts
 * their applier threads. readReplicationStatus builds the ReplicationStatus that
 * ReplicationPause::Pause walks. Pause records the name of each applier it stops, and Resume or
 * the destructor starts those again exactly once. A denied privilege on either statement comes
 * back as text in the result rather than as an error.
 */
#include "exporter/replication.h"

#include <utility>

#include <fmt/format.h>

#include "dbutil/text.h"
#include "exporter/literal.h"

namespace corvane::exporter {
namespace {

constexpr unsigned kSpecificAccessDenied = 1227;  // ER_SPECIFIC_ACCESS_DENIED_ERROR

// The connection's name as the replication statements take it.
std::string connectionClause(const std::string& name) {
  // The default connection is named by an empty string and gets no clause: "" gives "STOP SLAVE
  // SQL_THREAD", and "a" gives "STOP SLAVE 'a' SQL_THREAD".
  return name.empty() ? std::string() : " '" + escapeSQLString(name) + "'";
}

}  // namespace

Result<ReplicationStatus> readReplicationStatus(dbutil::Database& db) {
  ReplicationStatus status;
  auto rows = db.Query("SHOW ALL SLAVES STATUS");
  if (!rows) {
    if (rows.error().serverNumber() == kSpecificAccessDenied) {
      status.missing = "reading it needs the REPLICA MONITOR privilege";
      return status;
    }
    return Wrapped("SHOW ALL SLAVES STATUS: ", rows.error());
  }
  auto columns = rows->ColumnTypes();
  if (!columns) return Wrapped("SHOW ALL SLAVES STATUS: ", columns.error());
  // Columns are found by name, not position. A column the server does not list yields size(),
  // which at() turns into an empty string.
  auto column = [&](std::string_view name) {
    for (size_t i = 0; i < columns->size(); ++i) {
      if ((*columns)[i].name == name) return i;
    }
    return columns->size();
  };
  const size_t name = column("Connection_name"), host = column("Master_Host"),
               port = column("Master_Port"), file = column("Relay_Master_Log_File"),
               pos = column("Exec_Master_Log_Pos"), sql = column("Slave_SQL_Running");
  while (rows->Next()) {
    auto values = rows->Values();
    auto at = [&](size_t i) {
      // A NULL value or a row shorter than the index reads as "".
      return i < values.size() && values[i] ? std::string(*values[i]) : std::string();
    };
    status.connections.push_back({.name = at(name),
                                  .sourceHost = at(host),
                                  .sourcePort = at(port),
                                  .sourceFile = at(file),
                                  .sourcePosition = at(pos),
                                  .applying = at(sql) == "Yes"});
  }
  CORVANE_TRY(rows->Err());
  return status;
}

Result<ReplicationPause> ReplicationPause::Pause(dbutil::Database& db,
                                                 const ReplicationStatus& status) {
  ReplicationPause pause(db);
  for (const ReplicationConnection& c : status.connections) {
    if (!c.applying) continue;
    const Status st = db.Exec(fmt::format("STOP SLAVE{} SQL_THREAD", connectionClause(c.name)));
    if (!st) {
      if (st.error().serverNumber() == kSpecificAccessDenied) {
        pause.notPaused_ = "pausing it needs the REPLICA ADMIN privilege";
        // Stopping here leaves the connections stopped so far in paused_, so Resume still starts
        // them again.
        break;
      }
      return Wrapped(fmt::format("pausing replication connection {}: ", quoteText(c.name)),
                     st.error());
    }
    pause.paused_.push_back(c.name);
  }
  return pause;
}

// Emptying other's paused_ leaves only the new object to restart the appliers, so the moved-from
// destructor does nothing.
ReplicationPause::ReplicationPause(ReplicationPause&& other) noexcept
    : db_(other.db_),
      paused_(std::exchange(other.paused_, {})),
      notPaused_(std::move(other.notPaused_)) {}

ReplicationPause::~ReplicationPause() { (void)Resume(); }

Status ReplicationPause::Resume() {
  Status result = Ok();
  // Emptying paused_ first makes a second Resume or the destructor a no-op.
  for (const std::string& name : std::exchange(paused_, {})) {
    const Status st = db_->Exec(fmt::format("START SLAVE{} SQL_THREAD", connectionClause(name)));
    // Every paused connection is tried even after a failure; only the first error is returned.
    if (!st && result) {
      result = Wrapped(fmt::format("starting replication connection {} again: ", quoteText(name)),
                       st.error());
    }
  }
  return result;
}

}  // namespace corvane::exporter
