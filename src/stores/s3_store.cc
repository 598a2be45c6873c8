#include "stores/s3_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace unicorn {
namespace {

std::string errno_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

NameLocks::Guard::Guard(NameLocks& table, std::string name) : table_(table), name_(std::move(name)) {
  std::unique_lock lock(table_.mu_);
  Entry& e = table_.entries_[name_];
  ++e.users;
  // One condition variable for the table: a release wakes the waiters of
  // every name, which re-check their own entry. Waiters on one name are rare
  // (the same name posted concurrently), so this stays cheap.
  table_.released_.wait(lock, [&] { return !e.held; });
  e.held = true;
}

NameLocks::Guard::~Guard() {
  {
    std::lock_guard lock(table_.mu_);
    const auto it = table_.entries_.find(name_);
    it->second.held = false;
    if (--it->second.users == 0) table_.entries_.erase(it);
  }
  table_.released_.notify_all();
}

std::size_t NameLocks::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

StepError write_staging_file(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_text(errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return errno_text(err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // close() reports late write errors (NFS, quota); they fail the step too.
  if (::close(fd) != 0) return errno_text(errno);
  return std::nullopt;
}

S3Store::S3Store(std::shared_ptr<const cloud::S3Client> client, std::string bucket_name)
    : client_(std::move(client)), bucket_name_(std::move(bucket_name)) {}

StepError S3Store::write(std::string_view name) const {
  try {
    if (name.find('/') != std::string_view::npos) return "Invalid name for the staging file: it contains '/'";
    if (name.find('\0') != std::string_view::npos) return "Invalid name for the staging file: it contains a NUL byte";
    const std::string file_name = std::string(name) + ".txt";
    NameLocks::Guard guard(locks_, file_name);
    if (StepError e = write_staging_file(file_name, name)) return e;
    return client_->put_object_from_file(bucket_name_, file_name, file_name);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace unicorn
