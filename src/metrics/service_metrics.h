#pragma once
// The service's metrics for Prometheus: store steps, HTTP requests, the
// MySQL connection, credential fetches, build and process figures. Every
// label set is fixed (store, route, status code, source, outcome): no name,
// key or secret ever reaches a metric, a label or a value.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/credentials.h"
#include "http/routes.h"
#include "http/server.h"
#include "stores/store_step.h"
#include "util/mutex.h"

namespace unicorn::metrics {

// The route label: the path of a route of the service's table, else "other".
inline constexpr std::array<std::string_view, 4> ROUTE_LABELS{"/", "/healthz", "/unicorn", "other"};
std::size_t route_index(std::string_view path);

// Content type of the text exposition format 0.0.4.
inline constexpr std::string_view CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Thread-safe. Must outlive everything it observes.
class ServiceMetrics final : public http::RequestObserver, public cloud::CredentialsObserver {
 public:
  explicit ServiceMetrics(std::string version);
  ~ServiceMetrics() override;
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // `step` with its outcome (ok, failed, or refused: a name the store cannot
  // take) and time recorded under label store="<store>" (a member of the
  // store table); a step that throws counts as failed (and the exception
  // goes on to the fan-out). The store's series are there at 0 from this
  // call. Call at start-up, before serving.
  StoreStepFn instrument(const std::string& store, StoreStepFn step);

  void answered(std::string_view path, unsigned status, std::chrono::steady_clock::duration elapsed) noexcept override;
  void fetched(std::string_view source, bool refresh, bool ok,
               std::optional<cloud::Clock::time_point> expiration) noexcept override;

  // One request's hold of the MySQL connection, from taking its lock to
  // releasing it (MysqlStore's hold observer).
  void mysql_held(std::chrono::steady_clock::duration held) noexcept;

  // Read at every scrape. Set before serving begins.
  void watch_server(const http::Server* server) { server_ = server; }
  void watch_mysql(std::function<bool()> usable) { mysql_usable_ = std::move(usable); }
  void watch_mysql_writable(std::function<bool()> writable) { mysql_writable_ = std::move(writable); }
  void watch_log(std::function<std::uint64_t()> dropped_lines) { log_dropped_ = std::move(dropped_lines); }

  // Everything in the text exposition format.
  std::string render() const;

 private:
  // HTTP requests, counted per thread (see service_metrics.cc).
  struct RequestStats;

  const std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& steps_;
  prometheus::Family<prometheus::Histogram>& step_seconds_;
  prometheus::Family<prometheus::Counter>& credential_fetches_;
  prometheus::Family<prometheus::Counter>& credential_refreshes_;
  prometheus::Histogram& mysql_hold_seconds_;
  const std::unique_ptr<RequestStats> requests_;

  const http::Server* server_ = nullptr;
  std::function<bool()> mysql_usable_;
  std::function<bool()> mysql_writable_;
  std::function<std::uint64_t()> log_dropped_;

  mutable Mutex expiry_mu_;
  std::string expiry_source_ GUARDED_BY(expiry_mu_);
  std::optional<cloud::Clock::time_point> expiration_ GUARDED_BY(expiry_mu_);
};

// The metrics listener's own route table: GET /metrics alone.
http::RouteTable make_metrics_app(const ServiceMetrics& metrics);

}  // namespace unicorn::metrics
