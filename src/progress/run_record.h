// What a run did, for its summary line and its report: the files of each
// database by what became of them, with their sizes, the warnings it printed
// and, for a consistent export, its position. Noted from any thread while a
// RunRecord lives (the command line keeps one for the run); with none alive,
// the notes go nowhere.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::progress {

// What became of a file of the tree.
enum class FileFate {
  kWritten,    // the export wrote it (new or changed)
  kUnchanged,  // the export left it in place: its bytes did not change
  kKept,       // the export left an earlier file of a table it did not read
  kLoaded,     // the import sent it to the server
  kSkipped,    // the import passed over it
};
inline constexpr size_t kFileFates = 5;

struct FileTally {
  int64_t files = 0;
  int64_t bytes = 0;
};

// The files of one database directory ("" for the files at the tree's top).
struct DatabaseTally {
  std::string name;
  // Table files (those whose name does not start with "_") written,
  // unchanged or loaded.
  int64_t tables = 0;
  std::array<FileTally, kFileFates> fates{};
  // The warnings printed while the run worked on this database.
  std::vector<std::string> warnings;

  const FileTally& of(FileFate fate) const { return fates[static_cast<size_t>(fate)]; }
};

// The binary log position of a consistent export's snapshot.
struct PositionNote {
  std::string binlogFile{};
  std::string binlogPosition{};
  std::string gtidPosition{};
  bool written = false;  // _position.sql was written
};

struct RunTally {
  std::vector<DatabaseTally> databases;  // in the order first noted
  DatabaseTally top;                     // files at the tree's top, warnings of no database
  std::optional<PositionNote> position;

  // Over the databases and the top.
  FileTally total(FileFate fate) const;
  int64_t tables() const;
  int64_t warnings() const;
};

class RunRecord {
 public:
  RunRecord();
  ~RunRecord();
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  RunTally tally() const;

  // Notes that the run works on `database` (listed even with no file).
  static void NoteDatabase(std::string_view database);
  // Notes a file of `database`'s directory ("": the tree's top); a later note
  // of the same file replaces an earlier one.
  static void NoteFile(std::string_view database, std::string_view file, FileFate fate,
                       int64_t bytes);
  // Notes a warning line, under the database of the thread's DatabaseScope.
  static void NoteWarning(std::string_view text);
  static void NotePosition(const PositionNote& position);

 private:
  struct Files {
    std::map<std::string, std::pair<FileFate, int64_t>, std::less<>> byName;
    std::vector<std::string> warnings;
  };
  Files& filesOf(std::string_view database);  // REQUIRES: mu_ held

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::vector<std::string> order_;
  std::map<std::string, Files, std::less<>> databases_;
  std::optional<PositionNote> position_;
};

// While one lives on a thread, the warnings noted on that thread belong to
// `database`.
class DatabaseScope {
 public:
  explicit DatabaseScope(std::string database);
  ~DatabaseScope();
  DatabaseScope(const DatabaseScope&) = delete;
  DatabaseScope& operator=(const DatabaseScope&) = delete;

 private:
  std::string database_;
  const std::string* outer_;
};

}  // namespace corvane::progress
