#pragma once
// The S3 step: the name goes into the staging file NAME.txt in the working
// directory, and that file is uploaded as object NAME.txt.
//
// main constructs it once, after loading config.json:
//   auto cloud_cfg = cloud::resolve_standard_config();  // throws cloud::ConfigError
//   auto s3 = std::make_shared<cloud::S3Client>(cloud_cfg, unicorn::CLOUD_CONFIG);
//   unicorn::S3Store s3_store(s3, cfg.s3_bucket);
//   steps.s3 = [&s3_store](std::string_view name, bool&) { return s3_store.write(name); };

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cloud/s3_client.h"
#include "recording/store_step.h"

namespace unicorn {

// Exclusive use of a name: holders of the same name take turns, different
// names never wait for each other. An entry lives only while someone holds
// or waits for it. Thread-safe.
class NameLocks {
 public:
  class Guard {
   public:
    Guard(NameLocks& table, std::string name);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    NameLocks& table_;
    std::string name_;
  };

  // Entries currently in the table (held or waited for); for tests.
  std::size_t size() const;

 private:
  struct Entry {
    bool held = false;
    std::size_t users = 0;  // holders and waiters
  };
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

// Safe to call write() from many threads at once.
class S3Store {
 public:
  S3Store(std::shared_ptr<const cloud::S3Client> client, std::string bucket_name);

  // (1) refuses a name containing '/' or NUL, (2) takes the name's lock,
  // (3) writes the name's bytes to NAME.txt (created or truncated, 0644),
  // (4) uploads it as key NAME.txt, one attempt, (5) releases the name.
  // The staging file stays. Never throws.
  StepError write(std::string_view name) const;

 private:
  const std::shared_ptr<const cloud::S3Client> client_;
  const std::string bucket_name_;
  mutable NameLocks locks_;
};

// Writes `data` to `path` exactly (O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC,
// 0644). nullopt on success, otherwise the OS error text.
StepError write_staging_file(const std::string& path, std::string_view data);

}  // namespace unicorn
