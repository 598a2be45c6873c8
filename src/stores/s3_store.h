#pragma once
// The S3 step: the name goes into the staging file NAME.txt in the working
// directory, and the same bytes are uploaded as object NAME.txt.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cloud/s3_client.h"
#include "stores/staging_file.h"
#include "stores/store_step.h"
#include "util/mutex.h"

namespace unicorn {

// Exclusive use of a name: holders of the same name take turns, different
// names never wait for each other. An entry lives only while someone holds
// or waits for it. Thread-safe.
class NameLocks {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  class Guard {
   public:
    // Waits for the name until `deadline` (without one, as long as it
    // takes); held() says whether it got it.
    Guard(NameLocks& table, std::string name, std::optional<Deadline> deadline = std::nullopt);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool held() const { return held_; }

   private:
    NameLocks& table_;
    std::string name_;
    bool held_ = false;
  };

  // Entries currently in the table (held or waited for); for tests.
  std::size_t size() const;

 private:
  struct Entry {
    bool held = false;
    std::size_t users = 0;  // holders and waiters
  };
  mutable Mutex mu_;
  CondVar released_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

// write() is the s3 step of the store table (main.cc): it may be called
// from many threads at once and never throws; a failure is its StepResult's
// error text.
class S3Store {
 public:
  // `close_call` closes the written staging file (a seam for tests).
  S3Store(std::shared_ptr<const cloud::S3Client> client, std::string bucket_name,
          std::chrono::milliseconds lock_wait = STAGING_LOCK_WAIT, StagingFile::CloseCall close_call = ::close);

  // (1) refuses a name containing '/' or NUL, (2) takes the name's lock,
  // (3) opens and locks NAME.txt as StagingFile does (refusing what is not
  // a regular file of the working directory's own); the waits of (2) and
  // (3) together end at one bound, `lock_wait` from the call; (4) truncates it and writes
  // the name's bytes, (5) closes it, failing without an upload on a late
  // write error, (6) uploads the bytes written (not the file read back) as
  // key NAME.txt, one attempt, (7) gives up the file's lock and the name.
  // The staging file stays.
  [[nodiscard]] StepResult write(std::string_view name) const;

 private:
  const std::shared_ptr<const cloud::S3Client> client_;
  const std::string bucket_name_;
  const std::chrono::milliseconds lock_wait_;
  const StagingFile::CloseCall close_call_;
  mutable NameLocks locks_;
};

}  // namespace unicorn
