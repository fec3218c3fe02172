// `_position.sql` at the tree's top: where in the source server's binary log
// the point in time of a consistent export stands, with the statements that
// start a replica or a replay of the binary log from it. The import does not
// load it; it is written like every other file of the tree, trailer included.
#pragma once

#include <string>
#include <vector>

#include "dbutil/error.h"
#include "exporter/snapshot.h"

namespace corvane::exporter {

inline constexpr char kPositionFileName[] = "_position.sql";

// The file's content, without the trailer.
std::string positionFileText(const SnapshotPosition& position,
                             const std::vector<std::string>& databases);

// Writes `top`/_position.sql.
Status writePositionFile(const std::string& top, const SnapshotPosition& position,
                         const std::vector<std::string>& databases);

// Removes `top`/_position.sql when it is there and flushes the directory,
// so that a crash cannot bring it back; true when there was one.
Result<bool> removePositionFile(const std::string& top);

}  // namespace corvane::exporter
