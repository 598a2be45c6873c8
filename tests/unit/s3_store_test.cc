// The S3 step: name checks, the staging file, the per-name lock, and the
// PutObject that leaves (checked as a loopback server received it).

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "cloud/crypto.h"
#include "cloud/s3_client.h"
#include "cloud/url.h"
#include "cloud_client_support.h"
#include "cloud_test_support.h"
#include "stores/cloud_config.h"
#include "stores/s3_store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloud_test::LoopbackServer;
using unicorn::StepResult;

// Runs each test in a fresh working directory, since the step writes its
// staging file there.
class S3Store : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(home_.str());
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  unicorn::S3Store store_for(const LoopbackServer& server, const std::string& token = "") {
    return unicorn::S3Store(std::make_shared<unicorn::cloud::S3Client>(cloud_test::loopback_config(server.url(), token),
                                                                       unicorn::CLOUD_CONFIG),
                            "unicorn-bucket");
  }

  cloud_test::TempHome home_;
  fs::path old_cwd_;
};

TEST_F(S3Store, UploadsTheStagingFile) {
  static const struct {
    const char* name;
    std::string unicorn;
  } cases[] = {
      {"plain", "Sparkle"},
      {"empty", ""},
      {"spaces and quotes", "Mr \"Twinkle\" O'Hara"},
      {"reserved characters", "a+b%c~d*e'(f)=g&h?i"},
      {"non-ASCII and emoji", "Ren\xC3\xA9\xF0\x9F\xA6\x84"},
      {"dots", ".."},
      {"backslash and tab", "back\\slash\ttab"},
  };
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", "")));
  const auto store = store_for(server, "SESSIONTOKEN");
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(store.write(c.unicorn), StepResult::ok());
    const std::string file = c.unicorn + ".txt";
    EXPECT_EQ(cloud_test::read_text(file), c.unicorn);  // the staging file stays, exact bytes
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), seen + 1);
    const auto& req = requests[seen++];
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.target, "/unicorn-bucket/" + unicorn::cloud::encode_s3_key(file));
    EXPECT_EQ(req.body, c.unicorn);
    EXPECT_EQ(req.header("Content-MD5"), unicorn::cloud::md5_base64(c.unicorn));
    EXPECT_EQ(req.header("x-amz-content-sha256"), unicorn::cloud::sha256_hex(c.unicorn));
    EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(req.header("x-amz-security-token"), "SESSIONTOKEN");
    const std::string auth = req.header("Authorization").value_or("");
    EXPECT_NE(auth.find("SignedHeaders=content-md5;host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
              std::string::npos)
        << auth;
    EXPECT_EQ(auth, cloud_test::expected_authorization(req, "s3", unicorn::cloud::S3_SIGNING));
  }
}

TEST_F(S3Store, RefusesNamesThatCannotBeAFileName) {
  static const struct {
    const char* name;
    std::string unicorn;
    const char* error;
  } cases[] = {
      {"slash", "a/b", "Invalid name for the staging file: it contains '/'"},
      {"only a slash", "/", "Invalid name for the staging file: it contains '/'"},
      {"NUL byte", std::string("a\0b", 3), "Invalid name for the staging file: it contains a NUL byte"},
  };
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", "")));
  const auto store = store_for(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.write(c.unicorn), StepResult::refusing_name(c.error));
  }
  EXPECT_TRUE(fs::is_empty(fs::current_path()));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(S3Store, StagingFileIsTruncatedAndWorldReadable) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", "")));
  const auto store = store_for(server);
  cloud_test::TempHome::write_text("Bo.txt", "a much longer earlier content\n");
  const mode_t old_mask = ::umask(022);
  ASSERT_EQ(store.write("Bo"), StepResult::ok());
  ASSERT_EQ(store.write("Fresh"), StepResult::ok());
  ::umask(old_mask);
  EXPECT_EQ(cloud_test::read_text("Bo.txt"), "Bo");
  EXPECT_EQ(server.requests().at(0).body, "Bo");
  struct stat st {};
  ASSERT_EQ(::stat("Fresh.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(S3Store, FileSystemErrorFailsWithoutUpload) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", "")));
  const auto store = store_for(server);
  fs::create_directory("Dir.txt");
  EXPECT_EQ(store.write("Dir"),
            StepResult::failed("staging file Dir.txt is a directory, not a regular file; refusing to write it"));
  // 251 bytes make the longest file name (255); one more is too long.
  EXPECT_EQ(store.write(std::string(252, 'x')), StepResult::failed(std::strerror(ENAMETOOLONG)));
  EXPECT_EQ(store.write(std::string(300, 'x')), StepResult::failed(std::strerror(ENAMETOOLONG)));
  EXPECT_EQ(server.connections(), 0);
  ASSERT_EQ(store.write(std::string(251, 'x')), StepResult::ok());
  EXPECT_EQ(server.connections(), 1);
}

// What is not a regular file of the working directory's own is refused and
// left as it was: nothing it points at is created or written.
TEST_F(S3Store, RefusesStagingEntriesThatAreNotPlainFiles) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", "")));
  const auto store = store_for(server);
  const cloud_test::TempHome outside_dir;
  const fs::path outside = outside_dir.str();
  cloud_test::TempHome::write_text((outside / "kept").string(), "kept");
  fs::create_symlink(outside / "kept", "Link.txt");
  fs::create_symlink(outside / "missing", "Dangling.txt");
  ASSERT_EQ(::mkfifo("Pipe.txt", 0644), 0);
  fs::create_hard_link(outside / "kept", "Linked.txt");
  static const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"Link", "staging file Link.txt is a symbolic link, not a regular file; refusing to write it"},
      {"Dangling", "staging file Dangling.txt is a symbolic link, not a regular file; refusing to write it"},
      {"Pipe", "staging file Pipe.txt is a FIFO, not a regular file; refusing to write it"},
      {"Linked",
       "staging file Linked.txt has 2 hard links; refusing to write it, since another of its names may lie outside "
       "the working directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.write(c.name), StepResult::failed(c.error));
  }
  EXPECT_EQ(cloud_test::read_text((outside / "kept").string()), "kept");
  EXPECT_FALSE(fs::exists(outside / "missing"));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status("Pipe.txt")));
  EXPECT_EQ(server.connections(), 0);
}

// Another process's flock() on the staging file is waited for up to the
// bound, then the step fails without truncating the file or uploading.
TEST_F(S3Store, WaitsBoundedForALockHeldElsewhere) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", "")));
  const unicorn::S3Store store(
      std::make_shared<unicorn::cloud::S3Client>(cloud_test::loopback_config(server.url()), unicorn::CLOUD_CONFIG),
      "unicorn-bucket", 200ms);
  cloud_test::TempHome::write_text("Held.txt", "theirs");
  // flock() locks belong to an open file description: one opened here
  // conflicts with the store's own open as another process's would.
  const int other = ::open("Held.txt", O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(store.write("Held"),
            StepResult::failed("staging file Held.txt is locked by another process; gave up after 200 ms"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_EQ(cloud_test::read_text("Held.txt"), "theirs");
  EXPECT_EQ(server.connections(), 0);

  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    ::close(other);
  });
  EXPECT_EQ(store.write("Held"), StepResult::ok());
  release.join();
  EXPECT_EQ(cloud_test::read_text("Held.txt"), "Held");
  EXPECT_EQ(server.requests().at(0).body, "Held");
}

// The staging file is closed, and a late write error there (NFS, a quota)
// fails the step, before any upload: no object stands in the bucket for a
// false answer. The same name then goes through: the failed close gave up
// the file's lock too.
const LoopbackServer* close_watched_server = nullptr;
std::vector<std::size_t> requests_at_close;

int closes_with_a_late_error(int fd) {
  requests_at_close.push_back(close_watched_server->requests().size());
  ::close(fd);
  errno = EIO;
  return -1;
}

int closes(int fd) {
  requests_at_close.push_back(close_watched_server->requests().size());
  return ::close(fd);
}

TEST_F(S3Store, StagingFileIsClosedAndCheckedBeforeTheUpload) {
  static const struct {
    const char* name;
    unicorn::StagingFile::CloseCall close_call;
    StepResult result;
    std::size_t uploads;
  } cases[] = {
      {"close reports a late write error", closes_with_a_late_error, StepResult::failed(std::strerror(EIO)), 0},
      {"close succeeds", closes, StepResult::ok(), 1},
  };
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", "")));
  close_watched_server = &server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests_at_close.clear();
    const std::size_t before = server.requests().size();
    const unicorn::S3Store store(
        std::make_shared<unicorn::cloud::S3Client>(cloud_test::loopback_config(server.url()), unicorn::CLOUD_CONFIG),
        "unicorn-bucket", 200ms, c.close_call);
    EXPECT_EQ(store.write("Closed"), c.result);
    EXPECT_EQ(requests_at_close, std::vector<std::size_t>{before}) << "closed once, before any upload";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + c.uploads);
    if (c.uploads) {
      EXPECT_EQ(requests.back().body, "Closed");
    }
    EXPECT_EQ(cloud_test::read_text("Closed.txt"), "Closed");
  }
  close_watched_server = nullptr;
}

TEST_F(S3Store, UploadFailureKeepsTheFileAndReportsTheServiceError) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(
      404, "Not Found",
      "<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message>"
      "</Error>",
      "Content-Type: application/xml\r\n")));
  const auto store = store_for(server);
  EXPECT_EQ(store.write("Lost"), StepResult::failed("An error occurred (NoSuchBucket) when calling the PutObject "
                                                    "operation: The specified bucket does not exist"));
  EXPECT_EQ(cloud_test::read_text("Lost.txt"), "Lost");
}

TEST_F(S3Store, MissingCredentialsOrRegionFailEachRequest) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", "")));
  unicorn::cloud::StandardConfig no_creds = cloud_test::loopback_config(server.url());
  no_creds.credentials = std::make_shared<unicorn::cloud::FailingCredentialsProvider>("Unable to locate credentials");
  unicorn::cloud::StandardConfig no_region = cloud_test::loopback_config(server.url());
  no_region.region.reset();
  static const struct {
    const char* name;
    const unicorn::cloud::StandardConfig* cfg;
    const char* error;
  } cases[] = {
      {"credentials", &no_creds, "Unable to locate credentials"},
      {"region", &no_region,
       "You must specify a region. Set AWS_REGION, or region in [default] of ~/.aws/config (AWS_CONFIG_FILE)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unicorn::S3Store store(std::make_shared<unicorn::cloud::S3Client>(*c.cfg, unicorn::CLOUD_CONFIG), "b");
    EXPECT_EQ(store.write("Nope"), StepResult::failed(c.error));
  }
  EXPECT_EQ(server.connections(), 0);
}

// A wait with a deadline gives up at it and leaves the holder's entry as it
// was; a free name is taken at once, even with a deadline already past.
TEST(NameLocks, AWaitWithADeadlineEndsAtIt) {
  unicorn::NameLocks locks;
  std::optional<unicorn::NameLocks::Guard> first;
  first.emplace(locks, "a.txt");
  const auto t0 = std::chrono::steady_clock::now();
  {
    unicorn::NameLocks::Guard late(locks, "a.txt", t0 + 100ms);
    EXPECT_FALSE(late.held());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    unicorn::NameLocks::Guard other(locks, "b.txt", t0);
    EXPECT_TRUE(other.held());
  }
  EXPECT_EQ(locks.size(), 1u);
  std::thread later([&] {
    unicorn::NameLocks::Guard g(locks, "a.txt", std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(g.held());
  });
  std::this_thread::sleep_for(20ms);
  first.reset();  // the waiter gets it, and its entry goes when it is done
  later.join();
  EXPECT_EQ(locks.size(), 0u);
}

// Writers of one name take turns: those of one store (this process's
// requests) through its name lock, those of two stores sharing the working
// directory (as two replicas would) through the staging file's flock(). The
// upload is inside the turn, so the server sees the turns: it counts the
// uploads in progress at once.
TEST_F(S3Store, ConcurrentWritesOfOneName) {
  std::atomic<int> inside{0}, most_inside{0};
  std::promise<void> first_entered, release_first;
  const std::shared_future<void> released = release_first.get_future().share();
  std::atomic<bool> hold_next{true};
  LoopbackServer server([&](cloud_test::LoopbackConnection& c) {
    while (c.read_request()) {
      const int now = ++inside;
      for (int seen = most_inside; now > seen && !most_inside.compare_exchange_weak(seen, now);) {
      }
      if (hold_next.exchange(false)) {
        first_entered.set_value();
        released.wait_for(900ms);  // under the client's 1 s read bound
      } else {
        std::this_thread::sleep_for(1ms);  // room for a second writer to come in
      }
      --inside;
      c.write(cloud_test::http_response(200, "OK", ""));
    }
  });
  const auto store = [&](std::chrono::milliseconds lock_wait) {
    return unicorn::S3Store(
        std::make_shared<unicorn::cloud::S3Client>(cloud_test::loopback_config(server.url()), unicorn::CLOUD_CONFIG),
        "unicorn-bucket", lock_wait);
  };

  // One write holds the name in its upload: another write through the same
  // store waits for the name, one through another store for the file.
  {
    const unicorn::S3Store here = store(100ms), replica = store(100ms);
    std::thread first([&] { EXPECT_EQ(here.write("Twin"), StepResult::ok()); });
    const bool entered = first_entered.get_future().wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(entered) << "the first upload never reached the server";
    if (entered) {
      EXPECT_EQ(here.write("Twin"),
                StepResult::failed("staging file Twin.txt is in use by another request; gave up after 100 ms"));
      EXPECT_EQ(replica.write("Twin"),
                StepResult::failed("staging file Twin.txt is locked by another process; gave up after 100 ms"));
    }
    release_first.set_value();
    first.join();
    EXPECT_EQ(server.requests().size(), 1u);
  }

  // Many writers through both stores at once.
  const unicorn::S3Store here = store(unicorn::STAGING_LOCK_WAIT), replica = store(unicorn::STAGING_LOCK_WAIT);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if ((t % 2 ? here : replica).write("Twin").failed()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(most_inside, 1) << "two writers of one name were inside at once";
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), 81u);
  for (const auto& r : requests) EXPECT_EQ(r.body, "Twin");
  EXPECT_EQ(cloud_test::read_text("Twin.txt"), "Twin");
}

}  // namespace
