#include "tree/trailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "dbutil/text.h"
#include "tree/file_util.h"

namespace corvane::tree {
namespace {

// The part of the trailer that readExistingHash looks for.
constexpr std::string_view kMarker = kTrailerHead.substr(kTrailerHead.find("-- HASH"));
constexpr off_t kTrailerWindow = 128;  // only this many bytes at the end are searched
constexpr off_t kMinimumSize = 10;     // smaller files carry no trailer

// The recorded digest in the last bytes of a file, or nothing.
std::optional<std::string> digestInWindow(std::string_view window) {
  size_t at = window.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trimSpace(window.substr(at + kMarker.size()));
  if (rest.size() < kDigestHexLength) return std::nullopt;
  return std::string(rest.substr(0, kDigestHexLength));
}

}  // namespace

std::optional<ExistingHash> readExistingHash(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<ExistingHash> found;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kMinimumSize) {
    off_t start = st.st_size > kTrailerWindow ? st.st_size - kTrailerWindow : 0;
    std::string window(static_cast<size_t>(st.st_size - start), '\0');
    if (readFully(fd, window.data(), window.size(), start)) {
      if (auto hex = digestInWindow(window)) found = ExistingHash{std::move(*hex), st.st_mtim};
    }
  }
  close(fd);
  return found;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "";
  return toLowerHex(digest, size);
}

bool isLowerHexDigest(std::string_view s) {
  return s.size() == kDigestHexLength &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace corvane::tree
