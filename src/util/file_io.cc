#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace unicorn {

std::string errno_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

const char* file_type_text(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "of an unknown type";
}

namespace {

std::string too_large(std::size_t limit) { return "it is larger than " + std::to_string(limit) + " bytes"; }

}  // namespace

FileFault read_regular_file(const std::string& path, std::string& out, std::size_t limit) {
  out.clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return {err, errno_text(err)};
  }
  FileFault fault;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    fault = {errno, errno_text(errno)};
  } else if (!S_ISREG(st.st_mode)) {
    fault.text = std::string("it is ") + file_type_text(st.st_mode) + ", not a regular file";
  } else if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    fault.text = too_large(limit);
  } else {
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fault = {errno, errno_text(errno)};
        break;
      }
      if (n == 0) break;
      if (out.size() + static_cast<std::size_t>(n) > limit) {
        fault.text = too_large(limit);
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (fault) std::string().swap(out);
  return fault;
}

}  // namespace unicorn
