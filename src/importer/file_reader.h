// Reads a file of the backup tree in chunks, for the statement readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dbutil/error.h"

namespace corvane::importer {

// Whether `fileName` names a file that a database directory of the tree may
// lack: "_schema.sql", "_views.sql", "_routines.sql", "_triggers.sql" or
// "_events.sql". A missing one runs nothing; any other missing file that a run
// was to load is an error.
bool isOptionalFile(std::string_view fileName);

class FileReader {
 public:
  static constexpr size_t kChunkSize = 1024 * 1024;

  FileReader() = default;
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Opens the file: false when it does not exist and is one of the files a
  // database directory may lack (isOptionalFile), an error ("open <path>:
  // ...") when it cannot be opened for another reason, is missing otherwise, or
  // is not a regular file. A symbolic link is not followed and a FIFO does not
  // block the open: both are refused.
  Result<bool> Open(const std::string& path);
  // Appends up to one chunk to `buffer` and returns how many bytes came; 0 at
  // the end of the file. Errors read "read <path>: ...".
  Result<size_t> ReadInto(std::string& buffer);

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace corvane::importer
