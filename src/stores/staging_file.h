#pragma once
// The S3 step's staging file: NAME.txt in the working directory, written and
// locked while one request uses it.

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "stores/store_step.h"

namespace unicorn {

// How long a request waits for another process's lock on its staging file:
// a replica sharing the directory holds it for one write and one upload
// attempt (1 s connect + 1 s read bound, a body of at most 251 bytes).
inline constexpr std::chrono::milliseconds STAGING_LOCK_WAIT{3000};

// The staging file while one request uses it: only a regular file that is
// the working directory's own entry (no link followed, one hard link), held
// under an exclusive flock() that other processes sharing the directory see.
// The lock goes with release() or destruction.
class StagingFile {
 public:
  // The close(2) the written descriptor is closed with; tests give one that
  // fails as NFS or a quota can.
  using CloseCall = int (*)(int);

  explicit StagingFile(CloseCall close_call = ::close) : close_call_(close_call) {}
  ~StagingFile();
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // Opens `path` (a name without '/', relative to the working directory),
  // creating it with 0644 when missing, without truncating, following a
  // link or blocking on a FIFO; refuses a symbolic link, directory, FIFO,
  // socket, device (none of them opened) or a file with several hard links,
  // creating and changing nothing then; takes the lock, waiting until
  // `deadline` (at least one try), and fails when it stays held, saying it
  // gave up after `bound` (the whole wait the deadline ends).
  [[nodiscard]] StepResult open(const std::string& path, std::chrono::steady_clock::time_point deadline,
                                std::chrono::milliseconds bound);
  // Truncates the open file and writes `data` from its start.
  [[nodiscard]] StepResult write(std::string_view data);
  // Closes the descriptor written through and reports a late write error
  // (NFS, FUSE and CIFS report theirs on every close), while the lock stays:
  // it belongs to the open file, which a duplicate descriptor keeps open
  // until release().
  [[nodiscard]] StepResult close();
  // Gives up the lock (closes what close() kept open).
  void release();

 private:
  const CloseCall close_call_;
  int fd_ = -1;       // written through
  int lock_fd_ = -1;  // the same open file after close(), holding the lock
};

}  // namespace unicorn
