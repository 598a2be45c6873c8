#include "stores/s3_store.h"

#include <utility>

namespace unicorn {

NameLocks::Guard::Guard(NameLocks& table, std::string name, std::optional<Deadline> deadline)
    : table_(table), name_(std::move(name)) {
  MutexLock lock(table_.mu_);
  Entry& e = table_.entries_[name_];
  ++e.users;
  // One condition variable for the table: a release wakes the waiters of
  // every name, which re-check their own entry. Waiters on one name are rare
  // (the same name posted concurrently), so this stays cheap.
  const auto free = [&]() REQUIRES(table_.mu_) { return !e.held; };
  if (deadline) {
    held_ = table_.released_.wait_until(table_.mu_, *deadline, free);
  } else {
    table_.released_.wait(table_.mu_, free);
    held_ = true;
  }
  if (held_) e.held = true;
}

NameLocks::Guard::~Guard() {
  {
    MutexLock lock(table_.mu_);
    const auto it = table_.entries_.find(name_);
    if (held_) it->second.held = false;
    if (--it->second.users == 0) table_.entries_.erase(it);
  }
  if (held_) table_.released_.notify_all();
}

std::size_t NameLocks::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

S3Store::S3Store(std::shared_ptr<const cloud::S3Client> client, std::string bucket_name,
                 std::chrono::milliseconds lock_wait, StagingFile::CloseCall close_call)
    : client_(std::move(client)),
      bucket_name_(std::move(bucket_name)),
      lock_wait_(lock_wait),
      close_call_(close_call) {}

StepResult S3Store::write(std::string_view name) const {
  try {
    if (name.find('/') != std::string_view::npos)
      return StepResult::refusing_name("Invalid name for the staging file: it contains '/'");
    if (name.find('\0') != std::string_view::npos)
      return StepResult::refusing_name("Invalid name for the staging file: it contains a NUL byte");
    const std::string file_name = std::string(name) + ".txt";
    // One bound, lock_wait_ from here, for the whole wait for the name: the
    // turn of this process's other requests for it, then another process's
    // flock(). Each of ten requests queued behind a held file ends within
    // lock_wait_ of its own start.
    const auto deadline = std::chrono::steady_clock::now() + lock_wait_;
    NameLocks::Guard guard(locks_, file_name, deadline);
    if (!guard.held())
      return StepResult::failed("staging file " + file_name + " is in use by another request; gave up after " +
                                std::to_string(lock_wait_.count()) + " ms");
    StagingFile file(close_call_);
    if (StepResult r = file.open(file_name, deadline, lock_wait_); r.failed()) return r;
    if (StepResult r = file.write(name); r.failed()) return r;
    // Closed and checked first: an error that close() reports fails the
    // step before an object exists. The file's lock is kept until the
    // upload is done, so a replica's writer still waits for it.
    if (StepResult r = file.close(); r.failed()) return r;
    // The body is the bytes just written, not the file read back: another
    // writer of the file can't change what is uploaded under a true.
    if (const auto put = client_->put_object(bucket_name_, file_name, name); !put)
      return StepResult::failed(put.error());
    return StepResult::ok();
  } catch (const std::exception& e) {
    return StepResult::failed(e.what());
  }
}

}  // namespace unicorn
