// Helpers for the tests that export a database, restore the tree with
// `corvane import` and compare the two servers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace corvane::testing {

// corvane export of `databases` from `server` into `tree`, quietly.
CommandResult ExportTree(const TestServer& server, const std::vector<std::string>& databases,
                         const std::string& tree);

// corvane import of `tree` into `server` over its socket, with `flags`.
CommandResult ImportTree(const TestServer& server, const std::string& tree,
                         const std::vector<std::string>& flags = {});

// The lines a run printed, as they stay on a terminal: each line's text after
// its last carriage return (the progress bar is redrawn behind one).
std::vector<std::string> ScreenLines(const std::string& output);

// The lines of `output` (see ScreenLines) that begin with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& output, const std::string& prefix);

// How often `piece` occurs in `text`.
size_t Count(const std::string& text, const std::string& piece);

// mariadb-dump --skip-dump-date --routines --triggers --events --skip-comments of the
// databases, with every DEFINER clause removed (the definer of a restored
// object is the user who restored it).
std::string DumpWithoutDefiners(const TestServer& server,
                                const std::vector<std::string>& databases);

// CHECKSUM TABLE of every base table and sequence of `db`, by name. Leaves
// out system-versioned tables: their row-start times and history rows are the
// server's own and differ between a source and its restore.
std::map<std::string, std::string> Checksums(const TestServer& server, const std::string& db);

// `content` followed by the hash trailer that every backup file ends with.
std::string WithTrailer(const std::string& content);

// The 64 hex digits of a backup file's trailer ("-- HASH sha256: ..."), or
// "" when it has none.
std::string TrailerDigest(const std::string& path);

// Sets a file's access and modification time to `seconds` since the epoch
// plus `nanos`; false when that fails.
bool SetTime(const std::string& path, long seconds, long nanos);
// Removes the tree's _manifest.sql: the tree reads as one written before
// manifests, as tests that change its files by hand need it.
void RemoveManifest(const std::string& tree);

}  // namespace corvane::testing
