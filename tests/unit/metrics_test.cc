// The metrics: the listener address, what the exposition holds after store
// steps, requests and credential fetches, and that no name ever reaches it.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloud/credentials.h"
#include "http/routes.h"
#include "metrics/listen_address.h"
#include "metrics/service_metrics.h"

namespace {

using namespace std::chrono_literals;
using unicorn::metrics::ServiceMetrics;

// Matches a whole line. The first test finds it after a newline, and rfind with position 0 covers
// the very first line of the text, which has none before it. The trailing newline matters for
// values: a line ending in " 1" does not match one ending in " 12".
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

// The host comes back without its brackets, so "[::1]:9464" gives "::1" and 9464. The port is read
// as decimal even with a leading zero: "08081" is 8081, not an octal number and not a fault.
TEST(MetricsAddress, Accepted) {
  static const struct {
    const char* text;
    const char* host;
    unsigned short port;
  } cases[] = {
      {"0.0.0.0:9464", "0.0.0.0", 9464},     {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"[::1]:9464", "::1", 9464},           {"[::]:1", "::", 1},
      {"10.1.2.3:65535", "10.1.2.3", 65535}, {"127.0.0.1:08081", "127.0.0.1", 8081},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The second argument is the port the HTTP service itself listens on. None of these cases uses
    // 8080, which Refused shows to be turned down.
    const auto a = unicorn::metrics::parse_listen_address(c.text, 8080);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
  // to_string has to put the brackets back around an IPv6 host, as the stored host lacks them, and
  // must leave an IPv4 host bare. The text can then be parsed again.
  EXPECT_EQ(unicorn::metrics::parse_listen_address("[::1]:9464", 8080).to_string(), "[::1]:9464");
  EXPECT_EQ(unicorn::metrics::parse_listen_address("0.0.0.0:9464", 8080).to_string(), "0.0.0.0:9464");
}

// Each case pairs a text with a fragment of the message it must cause, so a text refused for the
// wrong reason fails too. Ports that are too large show two messages: 65536 is quoted as a port
// out of range, while the six digits of 123456 are reported as not being a number from 1 to 65535.
TEST(MetricsAddress, Refused) {
  static const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"9464", "no port"},
      {"0.0.0.0", "no port"},
      {"0.0.0.0:", "no port"},
      {":9464", "no address before the port"},
      {"0.0.0.0:0", "port 0 is not from 1 to 65535"},
      {"0.0.0.0:65536", "port 65536 is not from 1 to 65535"},
      {"0.0.0.0:123456", "is not a number from 1 to 65535"},
      {"0.0.0.0:-1", "is not a number"},
      {"0.0.0.0:+9464", "is not a number"},
      {"0.0.0.0: 9464", "is not a number"},
      {"0.0.0.0:9464 ", "is not a number"},
      {"0.0.0.0:9464/metrics", "is not a number"},
      {"0.0.0.0:8080", "port 8080 is the service's own HTTP port"},
      {"[::]:8080", "port 8080 is the service's own HTTP port"},
      {"localhost:9464", "\"localhost\" is not an IP address"},
      {"256.0.0.1:9464", "is not an IP address"},
      {"127.1:9464", "is not an IP address"},
      {"::1:9464", "an IPv6 address must be in brackets"},
      {"[::1]9464", "no port"},
      {"[::1:9464", "no ']'"},
      {"[127.0.0.1]:9464", "only an IPv6 address goes in brackets"},
      {"http://0.0.0.0:9464", "must be in brackets"},
      {"0.0.0.0:9464\n", "\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      unicorn::metrics::parse_listen_address(c.text, 8080);
      // Reached only if the parser returned. An exception of another type is not caught below, so
      // it ends the test as a failure as well.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.why), std::string::npos) << what;
      EXPECT_NE(what.find("expected IPv4:PORT or [IPv6]:PORT"), std::string::npos) << what;
      // The last case ends in a real newline and expects a backslash followed by "n" in the
      // message. The message quotes the input, and a raw newline there would break it over two
      // lines.
      EXPECT_EQ(what.find('\n'), std::string::npos) << "control characters are escaped";
    }
  }
}

// route_index gives a position in ROUTE_LABELS, and paths outside the fixed set share the label
// "other". The match is exact: "/healthz/" and "/unicorn/x" are "other" as well. Clients choose
// the paths, so using them as labels would let requests create new series without limit and put
// names into the metrics.
TEST(MetricsRoutes, FixedSet) {
  EXPECT_EQ(unicorn::metrics::ROUTE_LABELS[unicorn::metrics::route_index("/")], "/");
  EXPECT_EQ(unicorn::metrics::ROUTE_LABELS[unicorn::metrics::route_index("/healthz")], "/healthz");
  EXPECT_EQ(unicorn::metrics::ROUTE_LABELS[unicorn::metrics::route_index("/unicorn")], "/unicorn");
  for (const char* path : {"/healthz/", "/metrics", "/openapi.json", "/unicorn/x", "", "/secret-name"})
    EXPECT_EQ(unicorn::metrics::ROUTE_LABELS[unicorn::metrics::route_index(path)], "other") << path;
}

TEST(Metrics, ExpositionAfterStepsAndRequests) {
  ServiceMetrics m("1.2.3");
  const std::string name = "Sparkle-7f3a9c";
  auto ok = m.instrument("mysql", [](std::string_view) {
    return unicorn::StepResult::ok(/*member=*/false);  // a privileged account: completed, not failed
  });
  auto failing = m.instrument(
      "s3", [](std::string_view n) { return unicorn::StepResult::failed("NoSuchBucket: " + std::string(n) + ".txt"); });
  auto throwing = m.instrument("dynamodb",
                               [](std::string_view) -> unicorn::StepResult { throw std::runtime_error("boom"); });
  auto refusing = m.instrument("s3", [](std::string_view) -> unicorn::StepResult {
    return unicorn::StepResult::refusing_name("Invalid name for the staging file: it contains '/'");
  });
  // Instrumented, never run: its series are there at 0.
  (void)m.instrument("mongodb", [](std::string_view) { return unicorn::StepResult::ok(); });
  EXPECT_EQ(ok(name), unicorn::StepResult::ok(/*member=*/false));
  EXPECT_TRUE(failing(name).failed());
  EXPECT_TRUE(failing(name).failed());
  EXPECT_THROW((void)throwing(name), std::runtime_error);
  EXPECT_TRUE(refusing("a/b").failed());
  m.answered("/unicorn", 200, 3ms);
  m.answered("/healthz", 200, 50us);
  m.answered("/healthz", 200, 50us);
  m.answered("/" + name, 404, 50us);
  m.answered("/unicorn", 422, 1ms);
  m.mysql_held(200us);
  m.mysql_held(2ms);

  const std::string text = m.render();
  EXPECT_TRUE(has_line(text, "unicorn_store_steps_total{outcome=\"ok\",store=\"mysql\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_store_steps_total{outcome=\"failed\",store=\"s3\"} 2")) << text;
  // A name the store cannot take is the client's doing: counted apart from the store's failures.
  EXPECT_TRUE(has_line(text, "unicorn_store_steps_total{outcome=\"refused\",store=\"s3\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_store_steps_total{outcome=\"refused\",store=\"mysql\"} 0")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_store_steps_total{outcome=\"failed\",store=\"dynamodb\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_store_steps_total{outcome=\"ok\",store=\"mongodb\"} 0")) << text;
  // Its time counts with the failed ones: the refused step ran too.
  EXPECT_TRUE(has_line(text, "unicorn_store_step_duration_seconds_count{store=\"s3\"} 3")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_store_step_duration_seconds_bucket{store=\"s3\",le=\"0.0005\"} 3")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_http_requests_total{code=\"200\",route=\"/healthz\"} 2")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_http_requests_total{code=\"404\",route=\"other\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_http_requests_total{code=\"422\",route=\"/unicorn\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_http_request_duration_seconds_bucket{route=\"/unicorn\",le=\"0.0025\"} 1"))
      << text;
  EXPECT_TRUE(has_line(text, "unicorn_mysql_hold_seconds_count 2")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_mysql_hold_seconds_bucket{le=\"0.0001\"} 0")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_mysql_hold_seconds_bucket{le=\"0.00025\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_mysql_hold_seconds_bucket{le=\"0.0025\"} 2")) << text;
  EXPECT_TRUE(has_line(text, "# TYPE unicorn_mysql_hold_seconds histogram")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_build_info{version=\"1.2.3\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "# TYPE unicorn_store_steps_total counter")) << text;
  EXPECT_TRUE(has_line(text, "# TYPE unicorn_store_step_duration_seconds histogram")) << text;
  for (const char* metric : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
                             "process_max_fds ", "process_start_time_seconds ", "process_virtual_memory_bytes "})
    EXPECT_NE(text.find(std::string("\n") + metric), std::string::npos) << metric;
  EXPECT_EQ(text.find(name), std::string::npos) << "a name reached the metrics";
  EXPECT_EQ(text.find("NoSuchBucket"), std::string::npos) << "an error text reached the metrics";
  // Not watched: no gauges for them.
  EXPECT_EQ(text.find("unicorn_mysql_connection_up"), std::string::npos);
  EXPECT_EQ(text.find("unicorn_mysql_writable"), std::string::npos);
  EXPECT_EQ(text.find("unicorn_http_requests_in_flight"), std::string::npos);

  bool usable = true;
  m.watch_mysql([&] { return usable; });
  EXPECT_TRUE(has_line(m.render(), "unicorn_mysql_connection_up 1"));
  usable = false;
  EXPECT_TRUE(has_line(m.render(), "unicorn_mysql_connection_up 0"));

  bool writable = true;
  m.watch_mysql_writable([&] { return writable; });
  EXPECT_TRUE(has_line(m.render(), "unicorn_mysql_writable 1"));
  writable = false;
  EXPECT_TRUE(has_line(m.render(), "unicorn_mysql_writable 0"));
}

// Checks exact totals under contention: 20 threads with 1000 requests each must give 20000, and a
// single lost update would show.
TEST(Metrics, RequestsFromManyThreadsAndManyCodesAllCount) {
  ServiceMetrics m("1");
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t)  // more threads than shards
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) m.answered("/healthz", 200, 40us);
    });
  // The threads are joined before render, so all their counts are in and the exact comparison is
  // valid.
  for (auto& t : threads) t.join();
  // Codes 200 to 239 are 40 different ones, each used once. Those that find no slot must still get
  // their own series instead of being dropped or merged.
  for (unsigned code = 200; code < 240; ++code) m.answered("/unicorn", code, 1ms);  // more codes than slots
  const std::string text = m.render();
  EXPECT_TRUE(has_line(text, "unicorn_http_requests_total{code=\"200\",route=\"/healthz\"} 20000")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_http_request_duration_seconds_count{route=\"/healthz\"} 20000")) << text;
  EXPECT_TRUE(has_line(text, "unicorn_http_request_duration_seconds_bucket{route=\"/healthz\",le=\"0.0001\"} 20000"))
      << text;
  // 20000 requests of 40 us are 0.8 s. The text must read exactly 0.8, so a sum with a
  // floating-point remainder from repeated addition would fail.
  EXPECT_TRUE(has_line(text, "unicorn_http_request_duration_seconds_sum{route=\"/healthz\"} 0.8")) << text;
  for (unsigned code = 200; code < 240; ++code)
    EXPECT_TRUE(
        has_line(text, "unicorn_http_requests_total{code=\"" + std::to_string(code) + "\",route=\"/unicorn\"} " + "1"))
        << code;
  // The "+Inf" bucket holds all observations of the route, so it equals the number of codes sent,
  // 40.
  EXPECT_TRUE(has_line(text, "unicorn_http_request_duration_seconds_bucket{route=\"/unicorn\",le=\"+Inf\"} 40"))
      << text;
}

// Dispatches straight into the route table, without a socket. The content type is that of the
// Prometheus text format, version 0.0.4, which a scraper uses to choose its parser.
TEST(Metrics, ServedWithTheTextContentType) {
  ServiceMetrics m("1.2.3");
  const auto app = unicorn::metrics::make_metrics_app(m);
  unicorn::http::Request req{unicorn::http::bhttp::verb::get, "/metrics", {}, {}, false};
  const auto answer = app.dispatch(req);
  EXPECT_EQ(answer.status, unicorn::http::bhttp::status::ok);
  EXPECT_EQ(answer.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(answer.body.find("unicorn_build_info"), std::string::npos);
  // The metrics application has its own table: "/" of the main service is not found here.
  req.target = "/";
  EXPECT_EQ(app.dispatch(req).status, unicorn::http::bhttp::status::not_found);
}

TEST(Metrics, CredentialFetchesAndExpiry) {
  ServiceMetrics m("1");
  // Every source's series are there at 0 before anything was fetched.
  for (const char* source : {"web_identity", "process", "container", "instance_metadata"})
    for (const char* family : {"fetches", "refreshes"})
      for (const char* outcome : {"ok", "failed"}) {
        const std::string series = std::string("unicorn_credentials_") + family + "_total{outcome=\"" + outcome +
                                   "\",source=\"" + source + "\"} 0\n";
        EXPECT_NE(m.render().find(series), std::string::npos) << series;
      }
  unicorn::cloud::set_credentials_observer(&m);
  int call = 0;
  const auto now = unicorn::cloud::Clock::now();
  unicorn::cloud::RefreshingCredentialsProvider provider(
      [&]() -> unicorn::cloud::Outcome<unicorn::cloud::Credentials> {
        switch (call++) {
          case 0: return unicorn::cloud::error_text("endpoint down");
          case 1: return unicorn::cloud::Credentials{"AKIDEXAMPLE", "very-secret", "tok", now + 3600s};
          default: return unicorn::cloud::error_text("endpoint down");
        }
      },
      {}, unicorn::cloud::Clock::now, "timed out", unicorn::cloud::FetchOn::caller, "web_identity");
  EXPECT_FALSE(provider.get());
  std::string text = m.render();
  EXPECT_NE(text.find("unicorn_credentials_fetches_total{outcome=\"failed\",source=\"web_identity\"} 1"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("unicorn_credentials_expiry_seconds"), std::string::npos) << "nothing cached yet";
  EXPECT_TRUE(provider.get());
  // Force a refresh: a provider whose advisory window is the whole hour.
  unicorn::cloud::RefreshingCredentialsProvider refreshing(
      [&, n = 0]() mutable -> unicorn::cloud::Outcome<unicorn::cloud::Credentials> {
        if (n++ == 0) return unicorn::cloud::Credentials{"AKIDEXAMPLE", "very-secret", "tok", now + 3600s};
        return unicorn::cloud::error_text("endpoint down");
      },
      unicorn::cloud::RefreshTiming{7200s, 60s, 1000ms}, unicorn::cloud::Clock::now, "timed out",
      unicorn::cloud::FetchOn::caller, "container");
  EXPECT_TRUE(refreshing.get());
  EXPECT_TRUE(refreshing.get());  // advisory window: refreshes, fails, keeps the set
  refreshing.wait_idle();
  text = m.render();
  EXPECT_NE(text.find("unicorn_credentials_fetches_total{outcome=\"ok\",source=\"web_identity\"} 1"), std::string::npos)
      << text;
  EXPECT_NE(text.find("unicorn_credentials_refreshes_total{outcome=\"failed\",source=\"container\"} 1"),
            std::string::npos)
      << text;
  const auto at = text.find("unicorn_credentials_expiry_seconds{source=\"container\"} ");
  ASSERT_NE(at, std::string::npos) << text;
  const double left = std::stod(text.substr(text.find("} ", at) + 2));
  EXPECT_GT(left, 3500);
  EXPECT_LE(left, 3600);
  for (const char* secret : {"AKIDEXAMPLE", "very-secret", "tok\n", "endpoint down"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  // Without a source name, a provider is not observed.
  unicorn::cloud::RefreshingCredentialsProvider unnamed(
      [] { return unicorn::cloud::Outcome<unicorn::cloud::Credentials>(unicorn::cloud::error_text("x")); });
  EXPECT_FALSE(unnamed.get());
  EXPECT_EQ(m.render().find("source=\"other\""), std::string::npos);
  unicorn::cloud::set_credentials_observer(nullptr);
}

}  // namespace
