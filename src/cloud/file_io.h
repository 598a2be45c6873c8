#pragma once
// Small file helpers shared by the cloud client's readers.

#include <cstddef>
#include <string>

namespace unicorn::cloud {

// strerror text of an errno value; thread-safe.
std::string errno_text(int err);

// Why read_regular_file() read nothing: `err` is the errno of a failed open
// or read (ENOENT for a missing file), 0 for a refusal; `text` says it.
struct FileFault {
  int err = 0;
  std::string text;  // empty: the file was read
  explicit operator bool() const { return !text.empty(); }
};

// Reads the regular file at `path` (links followed) whole into `out`. Only a
// regular file of at most `limit` bytes is read: anything else (a FIFO, which
// is opened without waiting for a writer and never read, a device such as
// /dev/zero, a directory, a socket) and a file larger than `limit` (a file that
// grows past it while read, too) are refused, and `out` is left empty.
FileFault read_regular_file(const std::string& path, std::string& out, std::size_t limit);

}  // namespace unicorn::cloud
