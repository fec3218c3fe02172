// Reads a file of the backup tree in chunks, for the statement readers.
#pragma once

#include <cstddef>
#include <string>

#include "dbutil/error.h"

namespace corvane::importer {

class FileReader {
 public:
  static constexpr size_t kChunkSize = 1024 * 1024;

  FileReader() = default;
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Opens the file: false when it does not exist, an error ("open <path>: ...")
  // when it cannot be opened for another reason.
  Result<bool> Open(const std::string& path);
  // Appends up to one chunk to `buffer` and returns how many bytes came; 0 at
  // the end of the file. Errors read "read <path>: ...".
  Result<size_t> ReadInto(std::string& buffer);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace corvane::importer
