#pragma once
// Small file helpers shared by the cloud client's readers.

#include <cstddef>
#include <limits>
#include <string>

namespace cloud {

// strerror text of an errno value; thread-safe.
std::string errno_text(int err);

// Reads the whole file at `path` into `out`, stopping once it holds more
// than `limit` bytes. Returns 0, or the errno of the failed open or read.
int read_file(const std::string& path, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace cloud
