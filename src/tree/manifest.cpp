/*
 * Writes, reads and merges the tree's manifest. formatManifest turns a Manifest into its comment
 * lines, and writeManifest appends a trailer line with the SHA-256 hex of those lines;
 * readManifest checks that trailer against the rest before parseManifest rebuilds the Manifest.
 * mergeManifest builds a finished export's entries from what it wrote and the earlier manifest,
 * and writeManifest writes the earlier file's bytes and time back when nothing changed.
 */
#include "tree/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "dbutil/text.h"
#include "tree/replace_file.h"
#include "tree/trailer.h"

namespace corvane::tree {
namespace {

constexpr std::string_view kHead = "-- corvane export manifest";
constexpr std::string_view kEnd = "-- end ";
constexpr std::string_view kUnfinished = "-- unfinished ";
constexpr std::string_view kTop = "-- top ";
constexpr std::string_view kDatabase = "-- database ";
constexpr std::string_view kFile = "-- file ";
constexpr std::string_view kDropped = "-- dropped ";
// The trailer is kTrailerHead, the digest's hex digits and a line feed; readManifest cuts exactly
// this many bytes from the end.
constexpr size_t kTrailerSize = kTrailerHead.size() + kDigestHexLength + 1;

// "<digest> <name>" of a top or file line into its parts; false when it is
// not one.
bool splitEntry(std::string_view rest, std::string& digest, std::string& name) {
  // The rest must hold the digest, a space and at least one character, so a name is never empty:
  // 64 hex digits, a space and "a.sql" pass.
  if (rest.size() < kDigestHexLength + 2 || rest[kDigestHexLength] != ' ') return false;
  if (!isLowerHexDigest(rest.substr(0, kDigestHexLength))) return false;
  digest = rest.substr(0, kDigestHexLength);
  name = rest.substr(kDigestHexLength + 1);
  return true;
}

}  // namespace

const ManifestDatabase* Manifest::database(std::string_view name) const {
  auto it = databases.find(name);
  return it == databases.end() ? nullptr : &it->second;
}

std::string manifestTime(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Manifest mergeManifest(std::map<std::string, ManifestDatabase, std::less<>> exported,
                       const std::vector<std::string>& otherDirs, bool allDatabases,
                       const Manifest* previous) {
  Manifest m;
  m.databases = std::move(exported);
  for (const std::string& dir : otherDirs) {
    // A directory the export wrote keeps its new entry.
    if (m.databases.contains(dir)) continue;
    if (allDatabases) {
      // A dropped entry has no files, so formatManifest writes only its dropped line.
      m.databases[dir].dropped = true;
    } else if (const ManifestDatabase* earlier = previous ? previous->database(dir) : nullptr) {
      m.databases[dir] = *earlier;
    }
  }
  return m;
}

std::string formatManifest(const Manifest& m) {
  std::string out = std::string(kHead) + "\n";
  if (!m.end.empty()) out += fmt::format("{}{}\n", kEnd, m.end);
  if (!m.unfinished.empty()) out += fmt::format("{}{}\n", kUnfinished, m.unfinished);
  // The maps iterate in byte order of their keys, so equal entries format to the same text and the
  // same trailer digest.
  for (const auto& [name, digest] : m.topFiles) out += fmt::format("{}{} {}\n", kTop, digest, name);
  for (const auto& [name, db] : m.databases) {
    if (db.dropped) {
      out += fmt::format("{}{}\n", kDropped, name);
      continue;
    }
    out += fmt::format("{}{}\n", kDatabase, name);
    for (const auto& [file, digest] : db.files) {
      out += fmt::format("{}{} {}\n", kFile, digest, file);
    }
  }
  return out;
}

Result<Manifest> parseManifest(std::string_view text) {
  Manifest m;
  ManifestDatabase* current = nullptr;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t lf = text.find('\n');
    // Every line, the last included, must end in a line feed.
    if (lf == text.npos) return Fail(fmt::format("line {}: no line feed at its end", number));
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    auto bad = [&] { return Fail(fmt::format("line {}: not a manifest line", number)); };
    if (number == 1) {
      if (line != kHead) return Fail("line 1: not a manifest's first line");
      continue;
    }
    std::string digest, name;
    // When end or unfinished appears more than once, the last line wins.
    if (line.starts_with(kEnd)) {
      m.end = line.substr(kEnd.size());
    } else if (line.starts_with(kUnfinished)) {
      m.unfinished = line.substr(kUnfinished.size());
    } else if (line.starts_with(kTop)) {
      if (!splitEntry(line.substr(kTop.size()), digest, name)) return bad();
      if (!m.topFiles.emplace(name, digest).second) {
        return Fail(fmt::format("line {}: {} listed twice", number, printableName(name)));
      }
    } else if (line.starts_with(kDatabase) || line.starts_with(kDropped)) {
      bool dropped = line.starts_with(kDropped);
      name = line.substr(dropped ? kDropped.size() : kDatabase.size());
      if (name.empty()) return bad();
      auto [it, added] = m.databases.try_emplace(name);
      if (!added) return Fail(fmt::format("line {}: {} listed twice", number, printableName(name)));
      it->second.dropped = dropped;
      // After a dropped line current is null, so a file line there, or before any database line,
      // is rejected as not a manifest line.
      current = dropped ? nullptr : &it->second;
    } else if (line.starts_with(kFile)) {
      if (current == nullptr || !splitEntry(line.substr(kFile.size()), digest, name)) return bad();
      if (!current->files.emplace(name, digest).second) {
        return Fail(fmt::format("line {}: {} listed twice", number, printableName(name)));
      }
    } else {
      return bad();
    }
  }
  // Only an empty text leaves number at zero.
  if (number == 0) return Fail("empty");
  return m;
}

Result<std::optional<StoredManifest>> readManifest(const std::string& top) {
  const std::string path = (std::filesystem::path(top) / kManifestName).string();
  struct stat st {};
  // Only ENOENT means there is no manifest; any other lstat failure goes on to the read, whose
  // error is returned.
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  StoredManifest stored;
  auto bytes = readSmallFile(path, &stored.mtime);
  if (!bytes) return std::unexpected(bytes.error());
  stored.bytes = std::move(*bytes);
  std::string_view all = stored.bytes;
  if (all.size() < kTrailerSize) return Fail("no trailer (file cut short)");
  std::string_view trailer = all.substr(all.size() - kTrailerSize);
  // The digest is sliced before the head is checked; the slice lies within the trailer either way.
  std::string_view recorded = trailer.substr(kTrailerHead.size(), kDigestHexLength);
  if (!trailer.starts_with(kTrailerHead) || !trailer.ends_with('\n') ||
      !isLowerHexDigest(recorded)) {
    return Fail("no well-formed trailer (file cut short or damaged)");
  }
  std::string_view content = all.substr(0, all.size() - kTrailerSize);
  // The digest covers everything before the trailer, which is how writeManifest computes it.
  if (sha256Hex(content) != recorded) {
    return Fail("content does not match its trailer (file changed or damaged)");
  }
  auto parsed = parseManifest(content);
  if (!parsed) return std::unexpected(parsed.error());
  stored.manifest = std::move(*parsed);
  return stored;
}

Status writeManifest(const std::string& top, const Manifest& manifest,
                     const StoredManifest* previous) {
  const std::string path = (std::filesystem::path(top) / kManifestName).string();
  // The previous bytes are kept only when both manifests are finished, the previous one has an end
  // time and both list the same entries.
  if (previous != nullptr && previous->manifest.unfinished.empty() && manifest.unfinished.empty() &&
      !previous->manifest.end.empty() && previous->manifest.sameEntries(manifest)) {
    CORVANE_TRY(replaceFile(path, previous->bytes, 0644));
    // Both the access and the modification time are set to the previous modification time, so the
    // rewritten file keeps its time.
    const struct timespec times[2] = {previous->mtime, previous->mtime};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
      return Fail(SystemError("setting the time of " + path, errno));
    }
    return Ok();
  }
  std::string content = formatManifest(manifest);
  // The trailer digest is taken over the formatted lines alone, before the trailer is appended.
  content += fmt::format("{}{}\n", kTrailerHead, sha256Hex(content));
  return replaceFile(path, content, 0644);
}

}  // namespace corvane::tree
