#include "stores/staging_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <thread>

#include "util/file_io.h"

namespace unicorn {

namespace {

std::string refusal(const std::string& path, mode_t mode) {
  return "staging file " + path + " is " + file_type_text(mode) + ", not a regular file; refusing to write it";
}

// After an open() that failed with `err`: the refusal when the entry is (now)
// not a regular file, otherwise the OS error text.
std::string open_error(const std::string& path, int err) {
  struct stat st {};
  if ((err == ELOOP || err == EISDIR || err == ENXIO || err == EOPNOTSUPP || err == EWOULDBLOCK) &&
      ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return refusal(path, st.st_mode);
  return errno_text(err);
}

}  // namespace

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
  release();
}

StepResult StagingFile::open(const std::string& path, std::chrono::steady_clock::time_point deadline,
                             std::chrono::milliseconds bound) {
  // A look first, so that a FIFO, socket or device is named in the refusal
  // and never opened at all (opening some devices has effects of its own).
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return StepResult::failed(refusal(path, st.st_mode));
  } else if (errno != ENOENT) {
    return StepResult::failed(errno_text(errno));
  }
  // The entry may change between the look and the open: the open itself
  // follows no link (ELOOP), never blocks (a FIFO), takes no terminal, and
  // truncates nothing; what it opened is checked again below.
  fd_ = ::openat(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd_ < 0) return StepResult::failed(open_error(path, errno));
  if (::fstat(fd_, &st) != 0) return StepResult::failed(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return StepResult::failed(refusal(path, st.st_mode));
  // Another name of the same file may lie outside the working directory.
  if (st.st_nlink > 1)
    return StepResult::failed("staging file " + path + " has " + std::to_string(st.st_nlink) +
                              " hard links; refusing to write it, since another of its names may lie outside the "
                              "working directory");

  // Other processes sharing the directory (another replica) take the same
  // lock. The wait is bounded: a stuck holder must not hold this worker.
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return StepResult::failed("cannot lock staging file " + path + ": " + errno_text(err));
    if (std::chrono::steady_clock::now() >= deadline)
      return StepResult::failed("staging file " + path + " is locked by another process; gave up after " +
                                std::to_string(bound.count()) + " ms");
    std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + pause));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return StepResult::ok();
}

StepResult StagingFile::write(std::string_view data) {
  if (::ftruncate(fd_, 0) != 0) return StepResult::failed(errno_text(errno));
  off_t offset = 0;
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return StepResult::failed(errno_text(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return StepResult::ok();
}

StepResult StagingFile::close() {
  if (fd_ < 0) return StepResult::ok();
  // Other processes' flock() must keep seeing the lock until the name's
  // turn ends, so the open file stays open through a duplicate.
  if (lock_fd_ < 0) {
    lock_fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (lock_fd_ < 0) return StepResult::failed(errno_text(errno));
  }
  const int fd = fd_;
  fd_ = -1;
  // Late write errors (NFS, quota) fail the step like any other.
  if (close_call_(fd) != 0) return StepResult::failed(errno_text(errno));
  return StepResult::ok();
}

void StagingFile::release() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

}  // namespace unicorn
