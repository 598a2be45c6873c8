#include "metrics/service_metrics.h"

#include <prometheus/gauge.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "metrics/process_stats.h"

namespace unicorn::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Serves both as the list of accepted source labels and as the list of series created at start-up,
// so a source added here gets both.
constexpr std::array<std::string_view, 4> CREDENTIAL_SOURCES{"web_identity", "process", "container",
                                                             "instance_metadata"};

// Loopback store calls take 0.1 to a few ms (the MySQL commit's fsync, S3
// PutObject up to tens of ms under load); the cloud calls are cut at 1 s
// per connect and per read; a MySQL step ends by its bound of 3 s.
// NOLINTNEXTLINE(cert-err58-cpp): a failed allocation before main ends the process like any start-up failure
const prometheus::Histogram::BucketBoundaries STEP_BUCKETS{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                           0.25,   0.5,   1,      2.5,   5,    10,    30};
// A MySQL round trip on the loopback takes 0.1 ms, one a network hop away
// 0.3-1 ms, a commit's fsync under load tens of ms; a hold ends by the
// step's bound of 3 s (a call cut there a little after).
// NOLINTNEXTLINE(cert-err58-cpp): a failed allocation before main ends the process like any start-up failure
const prometheus::Histogram::BucketBoundaries HOLD_BUCKETS{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                           0.05,   0.1,     0.25,   0.5,   1,      2,     3,    5};
// /healthz takes tens of µs; a recording request is its four steps.
constexpr std::array<double, 18> REQUEST_BUCKETS{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                 0.1,    0.25,    0.5,    1,     2.5,    5,     10,   30,    60};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Folds any unlisted source into "other", so that the number of series stays bounded whatever the
// caller passes.
std::string_view credential_source(std::string_view source) {
  for (std::string_view known : CREDENTIAL_SOURCES)
    if (source == known) return known;
  return "other";
}

MetricFamily gauge_family(std::string name, std::string help) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = MetricType::Gauge;
  return f;
}

// Appends a family holding a single sample. The family's type has to be set before the call, since
// it decides whether the value goes into the counter or the gauge field.
void add_sample(std::vector<MetricFamily>& out, MetricFamily family, double value,
                std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (family.type == MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  family.metric.push_back(std::move(m));
  out.push_back(std::move(family));
}

void add_process_metrics(std::vector<MetricFamily>& out) {
  const ProcessStats s = read_process_stats();
  // An empty figure adds no family at all, so a scrape shows it as absent and not as a false 0.
  auto add = [&](const char* name, const char* help, MetricType type, const std::optional<double>& value) {
    if (!value) return;
    MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    add_sample(out, std::move(f), *value);
  };
  add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
      s.cpu_seconds);
  add("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, s.resident_bytes);
  add("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, s.virtual_bytes);
  add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
      s.start_time_seconds);
  add("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, s.open_fds);
  add("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, s.max_fds);
}

}  // namespace

// The HTTP figures are counted in shards, one per thread (up to SHARDS),
// rather than in shared series: at 150 000 requests/s on four I/O threads,
// one shared counter and histogram (a compare-and-swap and a mutex per
// request) cost about 1.5 % of the CPU in cache-line traffic alone. A shard
// is written by its thread(s) with relaxed atomics; a scrape adds them up.
// The time sum is counted in integer nanoseconds and so stays exact; a
// double with one addition per request drifts (docs/performance.md, "Metrics").
struct ServiceMetrics::RequestStats {
  static constexpr std::size_t SHARDS = 16;
  // A slot belongs to a status code from its first use and is never released.
  static constexpr std::size_t CODES = 16;  // distinct status codes per route and shard

  // Aligned to 64 bytes so that the counters of two routes, and so of two shards, never share a
  // cache line of that size; sharing one would bring back the traffic that sharding avoids.
  struct alignas(64) Route {
    std::array<std::atomic<std::uint64_t>, REQUEST_BUCKETS.size() + 1> buckets{};  // last: +Inf
    std::atomic<std::uint64_t> sum_ns{0};
    std::array<std::atomic<unsigned>, CODES> codes{};  // 0: slot free
    std::array<std::atomic<std::uint64_t>, CODES> code_counts{};
  };
  struct Shard {
    std::array<Route, ROUTE_LABELS.size()> routes;
  };

  std::array<Shard, SHARDS> shards;
  std::atomic<std::size_t> next_shard{0};
  // Codes beyond CODES in a shard (never seen in practice: the server
  // answers with about a dozen codes).
  Mutex overflow_mu;
  // Keyed by route index and status code. The lock is taken by a request only after it finds all
  // slots of its route in its shard held by other codes.
  std::map<std::pair<std::size_t, unsigned>, std::uint64_t> overflow GUARDED_BY(overflow_mu);

  // Gives each thread a shard on its first request and keeps it there. Indexes wrap, so the 17th
  // thread shares shard 0 with the first; this is why the counters are atomic even though a shard
  // often has one writer.
  Shard& shard() {
    thread_local std::size_t index = SIZE_MAX;
    if (index == SIZE_MAX) index = next_shard.fetch_add(1, std::memory_order_relaxed) % SHARDS;
    return shards[index];
  }

  // Records one answered request in the calling thread's shard. The route is used as an index
  // without a check, so it has to come from route_index.
  void add(std::size_t route, unsigned status, std::chrono::steady_clock::duration elapsed) {
    Route& r = shard().routes[route];
    const double s = seconds(elapsed);
    // Finds the first bound not below the time, as Prometheus bounds are inclusive: exactly 0.001
    // s lands in bucket 3, 0.0011 s in bucket 4 (0.0025), and anything over 60 s in the last one,
    // index 18.
    const auto bucket = std::lower_bound(REQUEST_BUCKETS.begin(), REQUEST_BUCKETS.end(), s) - REQUEST_BUCKETS.begin();
    r.buckets[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // A negative duration counts as 0; cast to unsigned as it is, -1 ns would add almost 2^64 to
    // the sum.
    r.sum_ns.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, ns)), std::memory_order_relaxed);
    // Slots fill from the front and never change once taken, so the search can stop at the first
    // match and a code holds at most one slot per route and shard.
    for (std::size_t i = 0; i < CODES; ++i) {
      unsigned code = r.codes[i].load(std::memory_order_acquire);
      if (code == 0) {
        unsigned expected = 0;
        // Threads sharing a shard may race for a free slot. The loser finds the winner's code in
        // `expected`: if it is the same status it counts here too, otherwise it moves on to the
        // next slot.
        if (r.codes[i].compare_exchange_strong(expected, status, std::memory_order_acq_rel))
          code = status;
        else
          code = expected;
      }
      if (code == status) {
        r.code_counts[i].fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    MutexLock lock(overflow_mu);
    ++overflow[{route, status}];
  }

  // Adds up the shards while requests go on being counted. Nothing stops the writers, so a request
  // in progress may show in one figure and not yet in another; the next scrape has it in full.
  void collect(std::vector<MetricFamily>& out) {
    MetricFamily counts;
    counts.name = "unicorn_http_requests_total";
    counts.help = "HTTP requests answered on the service port, by route and status code.";
    counts.type = MetricType::Counter;
    MetricFamily times;
    times.name = "unicorn_http_request_duration_seconds";
    times.help = "Time from a request's first byte to its answer written, by route.";
    times.type = MetricType::Histogram;
    std::map<std::pair<std::size_t, unsigned>, std::uint64_t> by_code;
    {
      // Copies the map so that the lock is not held while the shards are read. A code may sit in a
      // slot in one shard and in the overflow of another; starting from this copy merges the two.
      MutexLock lock(overflow_mu);
      by_code = overflow;
    }
    for (std::size_t route = 0; route < ROUTE_LABELS.size(); ++route) {
      std::array<std::uint64_t, REQUEST_BUCKETS.size() + 1> buckets{};
      std::uint64_t sum_ns = 0;
      for (Shard& shard : shards) {
        Route& r = shard.routes[route];
        for (std::size_t b = 0; b < buckets.size(); ++b) buckets[b] += r.buckets[b].load(std::memory_order_relaxed);
        sum_ns += r.sum_ns.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < CODES; ++i)
          if (unsigned code = r.codes[i].load(std::memory_order_acquire))
            by_code[{route, code}] += r.code_counts[i].load(std::memory_order_relaxed);
      }
      ClientMetric m;
      m.label = {{"route", std::string(ROUTE_LABELS[route])}};
      std::uint64_t cumulative = 0;
      for (std::size_t b = 0; b < buckets.size(); ++b) {
        // Shards count each bucket separately, but the exposition format wants running totals:
        // counts of 2, 3 and 0 become 2, 5 and 5.
        cumulative += buckets[b];
        m.histogram.bucket.push_back(
            {cumulative, b < REQUEST_BUCKETS.size() ? REQUEST_BUCKETS[b] : std::numeric_limits<double>::infinity()});
      }
      // Taken from the buckets and not from a counter of its own, so it equals the +Inf bucket
      // even when requests arrive during the scrape.
      m.histogram.sample_count = cumulative;
      // Converted to seconds only here, after the exact integer sum: 1 500 000 ns gives 0.0015.
      m.histogram.sample_sum = static_cast<double>(sum_ns) / 1e9;
      times.metric.push_back(std::move(m));
    }
    for (const auto& [key, count] : by_code) {
      ClientMetric m;
      m.label = {{"code", std::to_string(key.second)}, {"route", std::string(ROUTE_LABELS[key.first])}};
      m.counter.value = static_cast<double>(count);
      counts.metric.push_back(std::move(m));
    }
    out.push_back(std::move(counts));
    out.push_back(std::move(times));
  }
};

// Matches whole paths exactly, so /healthz/ is not /healthz. The last label is left out of the
// search because it is the fallback; it has to stay last in ROUTE_LABELS.
std::size_t route_index(std::string_view path) {
  for (std::size_t i = 0; i + 1 < ROUTE_LABELS.size(); ++i)
    if (path == ROUTE_LABELS[i]) return i;
  return ROUTE_LABELS.size() - 1;
}

ServiceMetrics::ServiceMetrics(std::string version)
    : registry_(std::make_shared<prometheus::Registry>()),
      steps_(BuildCounter()
                 .Name("unicorn_store_steps_total")
                 .Help("Store steps of recording requests, by store and outcome: ok, failed, or refused "
                       "(a name the store cannot take, the client's doing).")
                 .Register(*registry_)),
      step_seconds_(BuildHistogram()
                        .Name("unicorn_store_step_duration_seconds")
                        .Help("Time one store step took, by store, failed ones included.")
                        .Register(*registry_)),
      credential_fetches_(BuildCounter()
                              .Name("unicorn_credentials_fetches_total")
                              .Help("Fetches of temporary cloud credentials with none cached, by source and "
                                    "outcome.")
                              .Register(*registry_)),
      credential_refreshes_(BuildCounter()
                                .Name("unicorn_credentials_refreshes_total")
                                .Help("Refreshes of cached temporary cloud credentials ahead of expiry, by "
                                      "source and outcome.")
                                .Register(*registry_)),
      mysql_hold_seconds_(BuildHistogram()
                              .Name("unicorn_mysql_hold_seconds")
                              .Help("Time one recording held the one MySQL connection, from taking its lock to "
                                    "releasing it: the re-open, prepare, insert and commit it sent.")
                              .Register(*registry_)
                              .Add({}, HOLD_BUCKETS)),
      requests_(std::make_unique<RequestStats>()) {
  // Present at 0 from start-up, so that the first failure is an increase a rate or increase()
  // sees: a series that appears at 1 has no earlier sample to count from.
  for (std::string_view source : CREDENTIAL_SOURCES)
    for (const char* outcome : {"ok", "failed"}) {
      credential_fetches_.Add({{"source", std::string(source)}, {"outcome", outcome}});
      credential_refreshes_.Add({{"source", std::string(source)}, {"outcome", outcome}});
    }
  BuildGauge()
      .Name("unicorn_build_info")
      .Help("Always 1; the version of the running build in its label.")
      .Register(*registry_)
      .Add({{"version", std::move(version)}})
      .Set(1);
}

StoreStepFn ServiceMetrics::instrument(const std::string& store, StoreStepFn step) {
  // The series live as long as the registry, that is as long as *this.
  prometheus::Counter& ok = steps_.Add({{"store", store}, {"outcome", "ok"}});
  prometheus::Counter& failed = steps_.Add({{"store", store}, {"outcome", "failed"}});
  prometheus::Counter& refused = steps_.Add({{"store", store}, {"outcome", "refused"}});
  prometheus::Histogram& seconds_taken = step_seconds_.Add({{"store", store}}, STEP_BUCKETS);
  return [&ok, &failed, &refused, &seconds_taken, step = std::move(step)](std::string_view name) -> StepResult {
    const auto started = std::chrono::steady_clock::now();
    try {
      StepResult result = step(name);
      (!result.failed() ? ok : result.refused_name() ? refused : failed).Increment();
      seconds_taken.Observe(seconds(std::chrono::steady_clock::now() - started));
      return result;
    } catch (...) {
      failed.Increment();
      seconds_taken.Observe(seconds(std::chrono::steady_clock::now() - started));
      throw;
    }
  };
}

// Defined here because RequestStats is incomplete in the header, and unique_ptr needs the full
// type to delete it.
ServiceMetrics::~ServiceMetrics() = default;

void ServiceMetrics::mysql_held(std::chrono::steady_clock::duration held) noexcept {
  try {
    mysql_hold_seconds_.Observe(seconds(held));
  } catch (const std::exception&) {
    // A lock that could not be taken: the recording goes on regardless.
  }
}

void ServiceMetrics::answered(std::string_view path, unsigned status,
                              std::chrono::steady_clock::duration elapsed) noexcept {
  try {
    requests_->add(route_index(path), status, elapsed);
  } catch (const std::exception&) {
    // Out of memory in the overflow map: the request is answered regardless.
  }
}

// Counts the fetch and remembers its expiry for the next scrape. Add returns the existing series
// when the labels are already known, so repeated calls raise the same counter.
void ServiceMetrics::fetched(std::string_view source, bool refresh, bool ok,
                             std::optional<cloud::Clock::time_point> expiration) noexcept {
  try {
    const std::string label(credential_source(source));
    (refresh ? credential_refreshes_ : credential_fetches_)
        .Add({{"source", label}, {"outcome", ok ? "ok" : "failed"}})
        .Increment();
    // Source and expiry change under one lock, so a scrape cannot pair one source with another's
    // time. An empty expiration clears the previous one, and the expiry gauge disappears from the
    // output.
    MutexLock lock(expiry_mu_);
    expiry_source_ = label;
    expiration_ = expiration;
  } catch (const std::exception&) {
  }
}

std::string ServiceMetrics::render() const {
  std::vector<MetricFamily> families = registry_->Collect();
  requests_->collect(families);
  if (server_) {
    add_sample(families, gauge_family("unicorn_http_requests_in_flight", "Recording requests running on a worker now."),
               static_cast<double>(server_->requests_in_flight()));
    add_sample(families, gauge_family("unicorn_http_requests_waiting", "Recording requests waiting for a free worker."),
               static_cast<double>(server_->requests_waiting()));
  }
  if (mysql_usable_) {
    add_sample(families,
               gauge_family("unicorn_mysql_connection_up",
                            "1 while the one MySQL connection is usable, 0 while it is broken (the next "
                            "recording re-opens it). A server refusing writes shows in unicorn_mysql_writable."),
               mysql_usable_() ? 1 : 0);
  }
  if (mysql_writable_) {
    add_sample(families,
               gauge_family("unicorn_mysql_writable",
                            "0 from a write the MySQL server refused (read-only, or a cluster node outside the "
                            "primary component) until a recording is committed again; 1 otherwise."),
               mysql_writable_() ? 1 : 0);
  }
  if (log_dropped_) {
    MetricFamily dropped = gauge_family("unicorn_log_lines_dropped_total",
                                        "Log lines dropped because the log's reader took nothing while the log "
                                        "buffer was full.");
    dropped.type = MetricType::Counter;
    add_sample(families, std::move(dropped), static_cast<double>(log_dropped_()));
  }
  {
    MutexLock lock(expiry_mu_);
    if (expiration_) {
      add_sample(families,
                 gauge_family("unicorn_credentials_expiry_seconds",
                              "Seconds until the cached temporary cloud credentials expire (negative once "
                              "expired); absent for credentials that never expire."),
                 std::chrono::duration<double>(*expiration_ - cloud::Clock::now()).count(),
                 {{"source", expiry_source_}});
    }
  }
  add_process_metrics(families);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

// The handler keeps a reference to the metrics, so they have to outlive the returned table and
// whatever serves it. Each request renders afresh.
http::RouteTable make_metrics_app(const ServiceMetrics& metrics) {
  http::RouteTable app;
  app.add(
      http::bhttp::verb::get, "/metrics",
      [&metrics](const http::Request&) {
        http::Answer a;
        a.body = metrics.render();
        a.content_type = std::string(CONTENT_TYPE);
        return a;
      },
      false);
  return app;
}

}  // namespace unicorn::metrics
