#pragma once
// errno text, and whole reads of regular files of a bounded size.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace unicorn {

// strerror text of an errno value; thread-safe.
std::string errno_text(int err);

// What a directory entry of `mode` is, for a text that refuses it: "a
// directory", "a symbolic link", "a FIFO", "a socket", "a character device",
// "a block device", or "of an unknown type".
const char* file_type_text(mode_t mode);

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

}  // namespace unicorn
