/*
 * Every live RunRecord is listed in a global registry, and each static Note call writes the same
 * note into every listed record, taking the registry lock and then that record's own mutex. A
 * record keeps, per database, a map of file name to fate and size plus the warnings. tally() turns
 * these into counts under the record's mutex alone. Warnings go to the database of the calling
 * thread's innermost DatabaseScope.
 */
#include "progress/run_record.h"

#include <algorithm>

namespace corvane::progress {
namespace {

// Guards the registry. The constructor, the destructor and every Note call take it, always before
// any record's mu_.
std::mutex recordsMutex;
// Never destroyed: a record held by a static object outlives every other one.
std::vector<RunRecord*>& records() {
  static auto* list = new std::vector<RunRecord*>;
  return *list;
}

// Points at the innermost DatabaseScope's name on this thread; null outside any scope, which files
// warnings under the top.
thread_local const std::string* currentDatabase = nullptr;

// A table's file; not the tree's own files, nor a chunk file of a table
// (which does not end in ".sql").
bool isTableFile(std::string_view file) {
  // For example "orders.sql" counts, while "_position.sql" and "orders.sql.chunk-" followed by 16
  // hex digits do not.
  return !file.empty() && file.front() != '_' && file.ends_with(".sql");
}

}  // namespace

FileTally RunTally::total(FileFate fate) const {
  FileTally sum = top.of(fate);
  for (const DatabaseTally& d : databases) {
    sum.files += d.of(fate).files;
    sum.bytes += d.of(fate).bytes;
  }
  return sum;
}

int64_t RunTally::tables() const {
  int64_t n = top.tables;
  for (const DatabaseTally& d : databases) n += d.tables;
  return n;
}

int64_t RunTally::warnings() const {
  auto n = static_cast<int64_t>(top.warnings.size());
  for (const DatabaseTally& d : databases) n += static_cast<int64_t>(d.warnings.size());
  return n;
}

RunRecord::RunRecord() {
  std::lock_guard lock(recordsMutex);
  records().push_back(this);
}

RunRecord::~RunRecord() {
  std::lock_guard lock(recordsMutex);
  // Erased under the registry lock, so no Note running on another thread can reach this record
  // once its destructor has passed here.
  std::erase(records(), this);
}

RunRecord::Files& RunRecord::filesOf(std::string_view database) {
  auto it = databases_.find(database);
  if (it != databases_.end()) return it->second;
  // The top ("") is left out of order_: tally() reports it apart, as RunTally::top.
  if (!database.empty()) order_.emplace_back(database);
  return databases_.emplace(std::string(database), Files{}).first->second;
}

RunTally RunRecord::tally() const {
  auto count = [](std::string name, const Files& files) {
    DatabaseTally d{.name = std::move(name), .warnings = files.warnings};
    for (const auto& [file, note] : files.byName) {
      // The fate's enum value indexes fates, so a kLoaded file lands in fates[3].
      FileTally& t = d.fates[static_cast<size_t>(note.first)];
      ++t.files;
      t.bytes += note.second;
      // Kept and skipped files add to their fate's tally but are not counted as tables.
      const bool read = note.first == FileFate::kWritten || note.first == FileFate::kUnchanged ||
                        note.first == FileFate::kLoaded;
      if (read && isTableFile(file)) ++d.tables;
    }
    return d;
  };
  std::lock_guard lock(mu_);
  RunTally tally;
  for (const std::string& name : order_)
    tally.databases.push_back(count(name, databases_.at(name)));
  auto top = databases_.find(std::string_view());
  tally.top = top != databases_.end() ? count("", top->second) : DatabaseTally{};
  tally.position = position_;
  return tally;
}

void RunRecord::NoteDatabase(std::string_view database) {
  std::lock_guard lock(recordsMutex);
  for (RunRecord* r : records()) {
    std::lock_guard own(r->mu_);
    r->filesOf(database);
  }
}

void RunRecord::NoteFile(std::string_view database, std::string_view file, FileFate fate,
                         int64_t bytes) {
  std::lock_guard lock(recordsMutex);
  for (RunRecord* r : records()) {
    std::lock_guard own(r->mu_);
    r->filesOf(database).byName.insert_or_assign(std::string(file), std::pair(fate, bytes));
  }
}

void RunRecord::NoteWarning(std::string_view text) {
  // Read before any lock is taken, since the pointer belongs to this thread alone.
  const std::string_view database =
      currentDatabase != nullptr ? std::string_view(*currentDatabase) : std::string_view();
  std::lock_guard lock(recordsMutex);
  for (RunRecord* r : records()) {
    std::lock_guard own(r->mu_);
    r->filesOf(database).warnings.emplace_back(text);
  }
}

void RunRecord::NotePosition(const PositionNote& position) {
  std::lock_guard lock(recordsMutex);
  for (RunRecord* r : records()) {
    std::lock_guard own(r->mu_);
    r->position_ = position;
  }
}

DatabaseScope::DatabaseScope(std::string database)
    : database_(std::move(database)), outer_(currentDatabase) {
  currentDatabase = &database_;
}

DatabaseScope::~DatabaseScope() { currentDatabase = outer_; }

}  // namespace corvane::progress
