/*
 * Reads files through raw POSIX calls and hands failures back as errno values, which errno_text()
 * words.
 */
#include "cloud/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cloud {

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched.
  return strerror_r(err, buf, sizeof buf);
}

int read_file(const std::string& path, std::string& out, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[16384];
  int err = 0;
  // Bytes already in out count too; the last read can overshoot limit by up to 16384.
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

}  // namespace cloud
