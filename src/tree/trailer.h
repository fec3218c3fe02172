// The trailer that ends every file of the backup tree:
// "\n-- TAIL\n-- HASH sha256: <hex>\n", the SHA-256 of everything in front of
// the trailer's first line feed, as 64 lowercase hex digits.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::tree {

// The trailer that ends every file of the tree: kTrailerHead, the SHA-256 of
// the content before it as kDigestHexLength lowercase hex digits, and "\n".
inline constexpr std::string_view kTrailerHead = "\n-- TAIL\n-- HASH sha256: ";
inline constexpr size_t kDigestHexLength = 64;

// The SHA-256 of `data` as 64 lowercase hex digits ("" if it cannot be made).
std::string sha256Hex(std::string_view data);

// Whether `s` is a digest as a trailer carries it.
bool isLowerHexDigest(std::string_view s);

// What readExistingHash found in the trailer of a file.
struct ExistingHash {
  std::string hex;           // the recorded digest: the 64 bytes behind the marker
  struct timespec mtime {};  // the file's modification time
};

// The recorded hash and modification time of the file at `path`, or nothing
// when the file is missing, unreadable, too short or has no trailer.
std::optional<ExistingHash> readExistingHash(const std::string& path);

}  // namespace corvane::tree
