// The replication connections of the exported server, and the pause of
// their applier threads while a consistent export takes its snapshot.
//
// A replica's applier commits what it changed in a table without
// transactions apart from the step that records how far it got, so a
// snapshot taken between the two would hold a change beyond the recorded
// position. Paused, the applier ends its current change first; it starts
// again as soon as the position is read: by then the backup lock holds back
// whatever it would change next.
#pragma once

#include <string>
#include <vector>

#include "dbutil/database.h"
#include "dbutil/error.h"

namespace corvane::exporter {

// A replication connection of the exported server, as its status gave it.
struct ReplicationConnection {
  std::string name{};  // "" for the default connection
  std::string sourceHost{};
  std::string sourcePort{};
  // Where in its source's binary log this server had executed up to.
  std::string sourceFile{};
  std::string sourcePosition{};
  bool applying = false;  // whether its applier (SQL) thread runs
};

// The server's replication connections (none: it is not a replica).
struct ReplicationStatus {
  std::vector<ReplicationConnection> connections;
  // Why the status could not be read (the privilege it needs); empty when
  // it was read.
  std::string missing;
};

// Reads SHOW ALL SLAVES STATUS; a missing privilege is no error (see
// ReplicationStatus::missing).
Result<ReplicationStatus> readReplicationStatus(dbutil::Database& db);

// The appliers paused for a snapshot; started again by Resume() or, at the
// latest, by the destruction.
class ReplicationPause {
 public:
  // Stops the applier of every connection of `status` whose applier runs.
  // A missing privilege is no error: nothing is paused, and notPaused()
  // says why.
  static Result<ReplicationPause> Pause(dbutil::Database& db, const ReplicationStatus& status);
  ReplicationPause(ReplicationPause&& other) noexcept;
  ReplicationPause& operator=(ReplicationPause&&) = delete;
  ~ReplicationPause();

  // Starts the paused appliers again; later calls do nothing.
  Status Resume();
  // Why appliers that ran could not be paused; empty when they were (or
  // none ran).
  const std::string& notPaused() const { return notPaused_; }

 private:
  explicit ReplicationPause(dbutil::Database& db) : db_(&db) {}

  dbutil::Database* db_;
  std::vector<std::string> paused_;
  std::string notPaused_;
};

}  // namespace corvane::exporter
