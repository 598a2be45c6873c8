// Connection reuse across threads: the service's calls arrive on whichever
// worker thread is free, so a connection must not belong to one thread.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cloud/transport.h"
#include "loopback_server.h"
#include "stores/cloud_config.h"

namespace {

using cloud_test::LoopbackServer;
using unicorn::cloud::HttpRequest;
using unicorn::cloud::HttpTransport;

HttpRequest put(const std::string& url) { return HttpRequest{"PUT", url + "/b/k.txt", {{"Host", "127.0.0.1"}}, "x"}; }

class TransportPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One call at a time, each from a thread of its own (a quiet service on a
// worker pool): all of them share one connection.
TEST_F(TransportPool, CallsTakingTurnsOnDifferentThreadsShareOneConnection) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", "ok")));
  const HttpTransport transport(unicorn::CLOUD_CONFIG, "");
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    std::thread([&] {
      if (auto r = transport.send(put(server.url())); r && r->status == 200) ++ok;
    }).join();
  }
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(server.connections(), 1);
}

// Calls at the same time each get a connection of their own, and answers
// are not mixed up between them.
TEST_F(TransportPool, SimultaneousCallsEachGetTheirOwnAnswer) {
  LoopbackServer server([](cloud_test::LoopbackConnection& c) {
    while (auto req = c.read_request()) c.write(cloud_test::http_response(200, "OK", req->body));
  });
  const HttpTransport transport(unicorn::CLOUD_CONFIG, "");
  constexpr int THREADS = 8, CALLS = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < CALLS; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        HttpRequest req{"PUT", server.url() + "/b/k.txt", {{"Host", "127.0.0.1"}}, body};
        if (auto r = transport.send(req); r && r->status == 200 && r->body == body) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, THREADS * CALLS);
  EXPECT_LE(server.connections(), THREADS);
}

}  // namespace
