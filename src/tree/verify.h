// Checking the files of a backup tree against their trailers.
//
// Every file of the tree ends with the trailer
// "\n-- TAIL\n-- HASH sha256: <64 lowercase hex digits>\n", the SHA-256 of
// everything in front of the trailer's first line feed. The check reads each
// chosen file once, from start to end, through a buffer of a fixed size,
// computes that digest and compares it with the one the trailer records. It
// needs no server; `corvane verify` runs it over a tree, and the import runs
// it over the files it is about to load when asked to.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/error.h"
#include "progress/tracker.h"

namespace corvane::tree {

// Files are read in pieces of this many bytes.
inline constexpr size_t kVerifyChunkSize = 1024 * 1024;

// What the check found in one file.
enum class Verdict {
  kMatches,           // the trailer records the digest of the content
  kNoTrailer,         // nothing like a trailer at the end
  kMalformedTrailer,  // a trailer, but not in the export's exact form
  kMismatch,          // a well-formed trailer whose digest is not the content's
  kUnreadable,        // the file could not be opened or read
  kNotRegular,        // a symbolic link, FIFO, socket, device or directory
};

struct FileCheck {
  Verdict verdict = Verdict::kMatches;
  std::string reason;  // why the file could not be read (kUnreadable only)

  // What a report says of the file after its name, e.g. "content does not
  // match its trailer (file changed or damaged)"; empty for kMatches.
  std::string describe() const;
};

// Checks the file at `path` (a symbolic link is not followed: it is
// kNotRegular, as the import refuses it), adding the bytes
// read to `tracker` when one is given. Errors: only the interruption's, once
// a signal was recorded (dbutil/interrupt.h), and a digest that OpenSSL
// cannot compute; every trouble with the file itself is a verdict.
Result<FileCheck> VerifyFile(const std::string& path, progress::Tracker* tracker = nullptr);

// The first bytes of the files the export writes: a file that begins with one
// of them was written by an export (exporter/table_export.cpp,
// exporter/export_run.cpp, exporter/views.cpp and the routines, triggers and
// events files of exporter/delimited_file.cpp).
inline constexpr std::string_view kExportHeads[] = {
    "-- Table: ",
    "-- Schema for database ",
    "-- Views for database ",
    "-- Routines for database ",
    "-- Triggers for database ",
    "-- Events for database ",
    "-- Accounts and grants",
};

// The files an export may write at the tree's top, beside the database
// directories: the accounts file, and the position of a consistent run.
inline constexpr std::string_view kTopFiles[] = {"_users.sql", "_position.sql"};

// Whether the file at `path` was cut short: it is empty, or it begins with
// one of kExportHeads and does not end with a well-formed trailer. Only its
// first bytes and its last 128 bytes are read. A file that cannot be opened
// as a regular file (a symbolic link is not followed) is not judged: false.
bool isCutShort(const std::string& path);

// Chooses the files of a database directory to check, by the database's
// directory name and the file's name.
using FileFilter = std::function<bool(const std::string& database, const std::string& file)>;

struct VerifyOptions {
  FileFilter chosen;           // every ".sql" file when empty
  bool quiet = false;          // no progress bar
  bool printProblems = false;  // print each problem line as it is found, in quiet mode too
  // Reports a database directory that holds ".sql" files but no
  // "_schema.sql" ("<database>: no _schema.sql"): its database cannot be
  // restored with a drop.
  bool requireSchema = false;
  std::FILE* console = stderr;  // where the bar and the problem lines go
  // After the files: reports the temporary files an export left at the
  // tree's top and in the databases' directories, and checks the databases
  // and the position file against the tree's manifest (tree/manifest.h).
  bool checkManifest = false;
  // Files at the tree's top to check before the databases, where they exist;
  // their problem lines begin with the file's name.
  std::vector<std::string> topFiles{};
};

struct VerifyReport {
  size_t files = 0;          // files checked
  size_t databaseFiles = 0;  // of them, files in database directories
  size_t databases = 0;      // database directories looked into
  // One line per file that failed, "<database>/<file>: <what>", and per
  // database directory that could not be listed, "<database>: <error>" (names
  // made printable, see printableName).
  std::vector<std::string> problems;

  // "checked 10 files in 2 databases, 0 problems" (singular for one).
  std::string summary() const;
};

// Checks the chosen ".sql" entries that are not directories (as the import
// lists them) of the directories of the databases `databases` (see
// databaseDirName) of the tree at `inputDir`: the databases in the order given, the files of each
// in byte order. The progress bar counts the bytes read, out of the sizes of all the chosen files.
// Errors: only the interruption's (and a digest that OpenSSL cannot compute); every trouble with a
// file or directory is a problem line.
Result<VerifyReport> VerifyTree(const std::string& inputDir,
                                const std::vector<std::string>& databases,
                                const VerifyOptions& options);

}  // namespace corvane::tree
