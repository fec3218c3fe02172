// `_manifest.sql` at the tree's top: which files the last export left as the
// content of each database, with their digests.
//
// Every line is a comment, so a `mariadb` client that runs the file does
// nothing, and the file ends with the trailer every file of the tree has
// (tree/trailer.h). The lines, each ending in a line feed:
//
//   -- corvane export manifest                 first line, always
//   -- end 2031-03-14T08:05:09Z                when the export that last changed
//                                              the entries ended (UTC)
//   -- unfinished 2031-03-15T02:00:00Z         only while an export writes the
//                                              tree: when it began
//   -- top <digest> <file>                     a file at the tree's top (the
//                                              position file)
//   -- database <directory>                    a database the export covered;
//   -- file <digest> <file>                    followed by each of its files
//   -- dropped <directory>                     a directory of the tree whose
//                                              database the source no longer had
//
// <digest> is the file's trailer digest, 64 lowercase hex digits; the names
// are the names on disk, taken to the end of the line (the tree's names hold
// no line feed or carriage return, see tree/names.h). Databases and files
// appear in byte order, so equal entries give equal lines.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/error.h"

namespace corvane::tree {

inline constexpr std::string_view kManifestName = "_manifest.sql";

// The entries of one database directory.
struct ManifestDatabase {
  // The directory stays in the tree, but its database was not on the source
  // at the export: nothing in it is the source's content.
  bool dropped = false;
  std::map<std::string, std::string, std::less<>> files;  // file name -> digest

  bool operator==(const ManifestDatabase&) const = default;
};

struct Manifest {
  std::string end;         // "2031-03-14T08:05:09Z"; empty in a manifest being built
  std::string unfinished;  // when an export that has not finished began; empty otherwise
  std::map<std::string, std::string, std::less<>> topFiles;  // file name -> digest
  std::map<std::string, ManifestDatabase, std::less<>> databases;

  // Whether both list the same files with the same digests (the times aside).
  bool sameEntries(const Manifest& other) const {
    return topFiles == other.topFiles && databases == other.databases;
  }
  // The entries of the directory `name` (a name on disk), or nullptr when it
  // is not listed.
  const ManifestDatabase* database(std::string_view name) const;
};

// The manifest's lines, without the trailer.
std::string formatManifest(const Manifest& manifest);

// The manifest of `text` (the file without its trailer). Errors name the
// first line that is not one of the manifest's: "line 3: not a manifest line".
Result<Manifest> parseManifest(std::string_view text);

// The manifest file as found on disk.
struct StoredManifest {
  Manifest manifest;
  std::string bytes;         // the whole file, trailer included
  struct timespec mtime {};  // its modification time
};

// The manifest at the top of the tree `top`; nothing when there is no such
// file. Errors (the file is there but cannot be used): it cannot be read,
// has no well-formed trailer, its content does not match its trailer, or a
// line is not a manifest line; the message says which.
Result<std::optional<StoredManifest>> readManifest(const std::string& top);

// Replaces the manifest of the tree `top` with `manifest` and its trailer.
// When `previous` lists the same entries and is finished, its bytes and
// modification time are written back instead, so the file stays as it was.
Status writeManifest(const std::string& top, const Manifest& manifest,
                     const StoredManifest* previous);

// What the files of a tree say against its manifest.
struct ManifestCheck {
  // The manifest; nothing when the tree has none (written before manifests,
  // or by hand) or it cannot be used (a problem line says why).
  std::optional<Manifest> manifest;
  // One line per contradiction, as `corvane verify` prints them (names made
  // printable): "_manifest.sql: ..." for a manifest that cannot be used or is
  // unfinished; "<database>: not in the last export's manifest ..." for a
  // directory with ".sql" files that it does not list; "<database>/<file>:
  // ..." for a listed file that is missing or whose trailer digest differs
  // from the listed one; the same for a listed top file, and for a position
  // file it does not list.
  std::vector<std::string> problems;
};

// Checks the directories of the databases `databases` (names, see
// tree/names.h) of the tree at `top`, and the position file, against the
// tree's manifest; the lines name the databases. A tree without one gives no
// problem. Reads only the manifest, the directories' listings and the last
// bytes of the listed files.
ManifestCheck checkManifest(const std::string& top, const std::vector<std::string>& databases);

// One line per temporary file of an export (tree/temporary.h) at the tree's
// top and in the directories of the databases `databases`: "<database>/<name>: temporary file
// of an export (the export was stopped, or is still writing)".
std::vector<std::string> temporaryFileProblems(const std::string& top,
                                               const std::vector<std::string>& databases);

// The entries of a finished export: `exported`, the databases it wrote, and
// for each other directory of the tree that holds ".sql" files
// (`otherDirs`): when the run exported every database of the server
// (`allDatabases`), an entry marking it dropped; else its entry in
// `previous`, when there is one (it was exported earlier with other -d).
Manifest mergeManifest(std::map<std::string, ManifestDatabase, std::less<>> exported,
                       const std::vector<std::string>& otherDirs, bool allDatabases,
                       const Manifest* previous);

// `t` as the manifest writes times: "2031-03-14T08:05:09Z".
std::string manifestTime(time_t t);

}  // namespace corvane::tree
