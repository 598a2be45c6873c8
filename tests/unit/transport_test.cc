// The curl transport against loopback servers: time-outs, refused
// connections, status answers, connection reuse, concurrent use.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cloud/transport.h"
#include "loopback_server.h"
#include "stores/cloud_config.h"

namespace {

using namespace std::chrono_literals;
using cloud_test::LoopbackConnection;
using cloud_test::LoopbackServer;
using unicorn::cloud::HttpRequest;
using unicorn::cloud::HttpTransport;
using SteadyClock = std::chrono::steady_clock;

class Transport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

HttpRequest put(const std::string& url, std::string_view body = "payload") {
  return HttpRequest{"PUT", url + "/b/k.txt", {{"Host", "127.0.0.1"}}, body};
}

int closed_port() {
  LoopbackServer s([](LoopbackConnection&) {});
  return s.port();  // nothing listens there once `s` is gone
}

TEST_F(Transport, SilentServerIsAReadTimeoutAfterAboutOneSecond) {
  LoopbackServer server([](LoopbackConnection& c) {
    c.read_request();
    c.hold_open();
  });
  const HttpTransport transport(unicorn::CLOUD_CONFIG, "");
  const auto start = SteadyClock::now();
  const auto r = transport.send(put(server.url()));
  const auto took = SteadyClock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Read timeout on endpoint URL: \"" + server.url() + "/b/k.txt\"");
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 3s);
}

TEST_F(Transport, StallInsideTheBodyIsAReadTimeout) {
  LoopbackServer server([](LoopbackConnection& c) {
    c.read_request();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    c.hold_open();
  });
  const HttpTransport transport({1000ms, 200ms, 1}, "");
  const auto start = SteadyClock::now();
  const auto r = transport.send(put(server.url()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Read timeout on endpoint URL"), std::string::npos) << r.error();
  EXPECT_LT(SteadyClock::now() - start, 2s);
}

// The read time-out bounds the gap between bytes, not the whole answer.
TEST_F(Transport, SlowButSteadyAnswerIsNoTimeout) {
  LoopbackServer server([](LoopbackConnection& c) {
    c.read_request();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(60ms);  // 720 ms in all, 60 ms gaps
      c.write("x");
    }
    c.hold_open();
  });
  const HttpTransport transport({1000ms, 300ms, 1}, "");
  const auto r = transport.send(put(server.url()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "xxxxxxxxxxxx");
}

// An answer that trickles in, each gap under the read time-out, ends at the
// bound on the whole call, and is not tried again.
TEST_F(Transport, TricklingAnswerEndsAtTheCallBound) {
  std::atomic<bool> client_done = false;
  std::atomic<int> requests = 0;
  LoopbackServer server([&](LoopbackConnection& c) {
    if (!c.read_request()) return;
    ++requests;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 100 && !client_done; ++i) {
      std::this_thread::sleep_for(50ms);  // 5 s in all, 50 ms gaps
      c.write("x");
    }
  });
  const HttpTransport transport({1000ms, 300ms, 2, 600ms}, "");
  const auto r = transport.send(put(server.url()));
  client_done = true;
  ASSERT_FALSE(r.ok()) << "the whole trickle was waited for";
  EXPECT_EQ(r.error(), "Read timeout on endpoint URL: \"" + server.url() + "/b/k.txt\"");
  EXPECT_EQ(requests, 1);
}

TEST_F(Transport, ClosedPortIsACouldNotConnect) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
  const HttpTransport transport(unicorn::CLOUD_CONFIG, "");
  const auto start = SteadyClock::now();
  const auto r = transport.send(put(url));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Could not connect to the endpoint URL: \"" + url + "/b/k.txt\"")) << r.error();
  EXPECT_LT(SteadyClock::now() - start, 1s);
}

TEST_F(Transport, ConnectionClosedWithoutAnswer) {
  LoopbackServer server([](LoopbackConnection& c) {
    c.read_request();
    c.close();
  });
  const HttpTransport transport(unicorn::CLOUD_CONFIG, "");
  const auto r = transport.send(put(server.url()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Connection was closed before we received a valid response"), std::string::npos)
      << r.error();
}

TEST_F(Transport, StatusWithoutBodyIsAResponse) {
  LoopbackServer server(cloud_test::answer_with("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"));
  const HttpTransport transport(unicorn::CLOUD_CONFIG, "");
  const auto r = transport.send(put(server.url()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->reason, "Internal Server Error");
  EXPECT_EQ(r->body, "");
}

TEST_F(Transport, SendsTheBodyAndHeadersAsGiven) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", "{}", "X-Echo: 1\r\n")));
  const HttpTransport transport(unicorn::CLOUD_CONFIG, "");
  const std::string body("a\0b \"c\"", 7);
  HttpRequest req{"POST", server.url() + "/", {{"Host", "example:1"}, {"X-Amz-Target", "T.Op"}, {"Empty", ""}}, body};
  const auto r = transport.send(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->header("x-echo"), "1");
  const auto got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.header("Host"), "example:1");
  EXPECT_EQ(got.header("X-Amz-Target"), "T.Op");
  EXPECT_EQ(got.header("Empty"), "");
  EXPECT_EQ(got.header("Content-Length"), "7");
  EXPECT_FALSE(got.header("Expect").has_value());
  EXPECT_FALSE(got.header("Content-Type").has_value());
}

TEST_F(Transport, PathIsSentAsIs) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", "")));
  const HttpTransport transport(unicorn::CLOUD_CONFIG, "");
  ASSERT_TRUE(transport.send(HttpRequest{"PUT", server.url() + "/b/./x/../%2E%2E.txt", {{"Host", "h"}}, "x"}).ok());
  EXPECT_EQ(server.requests().at(0).target, "/b/./x/../%2E%2E.txt");
}

TEST_F(Transport, ReusesTheConnectionOnOneThread) {
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", "ok")));
  const HttpTransport transport(unicorn::CLOUD_CONFIG, "");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(transport.send(put(server.url())).ok());
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(Transport, ConcurrentUseFromManyThreads) {
  constexpr int THREADS = 8;
  constexpr int REQUESTS = 20;
  LoopbackServer server(cloud_test::answer_with(cloud_test::http_response(200, "OK", "ok")));
  const HttpTransport transport(unicorn::CLOUD_CONFIG, "");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < REQUESTS; ++i) {
        if (auto r = transport.send(put(server.url())); r && r->status == 200 && r->body == "ok") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, THREADS * REQUESTS);
  EXPECT_LE(server.connections(), THREADS);  // each thread keeps its connection
}

TEST_F(Transport, HttpsToAPlainServerFailsNamingTheEndpoint) {
  // A plain-HTTP server behind an https URL fails the TLS handshake; the
  // text says so and names the endpoint.
  LoopbackServer server([](LoopbackConnection& c) { c.write("HTTP/1.1 200 OK\r\n\r\n"); });
  const HttpTransport transport(unicorn::CLOUD_CONFIG, "");
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port());
  const auto r = transport.send(put(url));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(url), std::string::npos) << r.error();
}

// What an endpoint may send is capped (1 MiB of body, 64 KiB of header
// lines): past a cap the transfer stops with an error that says why, and the
// rest of what the server writes is never read.
TEST_F(Transport, AnswersPastTheCapsAreRefused) {
  constexpr std::size_t MIB = 1u << 20;
  const std::string body_cap = "refused: response body larger than 1048576 bytes";
  const std::string header_cap = "refused: response headers larger than 65536 bytes";
  std::string many_headers;
  for (int i = 0; i < 80; ++i) many_headers += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
  const std::string chunk = std::string(64u << 10, 'c');
  std::string chunked = "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 128; ++i) chunked += "10000\r\n" + chunk + "\r\n";  // 8 MiB, never ended
  struct Case {
    const char* what;
    std::string response;
    std::string error;  // "" for an answer that is kept
  } cases[] = {
      {"body of exactly 1 MiB", cloud_test::http_response(400, "Bad Request", std::string(MIB, 'b')), ""},
      {"body one byte over", cloud_test::http_response(400, "Bad Request", std::string(MIB + 1, 'b')), body_cap},
      {"64 MiB announced, 2 MiB sent",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 67108864\r\n\r\n" + std::string(2 * MIB, 'b'), body_cap},
      {"8 MiB chunked without an end", chunked, body_cap},
      {"80 KiB of header lines", cloud_test::http_response(200, "OK", "{}", many_headers), header_cap},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&c](LoopbackConnection& conn) {
      conn.read_request();
      conn.write(c.response);
      conn.hold_open();
    });
    const HttpTransport transport({1000ms, 2000ms, 1}, "");
    const auto r = transport.send(put(server.url()));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(r->body.size(), MIB) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), "Response from endpoint URL \"" + server.url() + "/b/k.txt\" " + c.error) << c.what;
    }
  }
}

}  // namespace
