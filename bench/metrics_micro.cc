// What the metrics add to one request, without the network: the time of
// ServiceMetrics::answered() (one counter, one histogram) and of an
// instrumented store step around an empty step (two clock reads, one
// counter, one histogram), on 1 thread and on 4 threads at once (the
// service's I/O threads share the same series). Built with UNICORN_BENCH=ON;
// bench/metrics_cost.sh runs it when it is built.

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "metrics/service_metrics.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int CALLS = 2'000'000;

template <typename F>
double ns_per_call(unsigned threads, F f) {
  std::vector<std::thread> pool;
  const auto start = clock_type::now();
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < CALLS; ++i) f(i);
    });
  for (auto& t : pool) t.join();
  const auto elapsed = std::chrono::duration<double, std::nano>(clock_type::now() - start).count();
  return elapsed / CALLS;  // wall time per call of one thread
}

}  // namespace

int main() {
  unicorn::metrics::ServiceMetrics m("bench");
  const auto step = m.instrument("mysql", [](std::string_view) { return unicorn::StepResult::ok(); });
  const unicorn::StoreStepFn bare = [](std::string_view) { return unicorn::StepResult::ok(); };
  for (unsigned threads : {1u, 4u}) {
    const double answered = ns_per_call(
        threads, [&](int i) { m.answered("/healthz", 200, std::chrono::microseconds(20 + i % 50)); });
    const double instrumented = ns_per_call(threads, [&](int) { (void)step("name"); });
    const double plain = ns_per_call(threads, [&](int) { (void)bare("name"); });
    std::printf("%u thread%s: answered() %.0f ns/call; instrumented step %.0f ns/call (bare step %.0f ns)\n", threads,
                threads == 1 ? "" : "s", answered, instrumented, plain);
  }
  const auto start = clock_type::now();
  std::size_t bytes = 0;
  for (int i = 0; i < 200; ++i) bytes += m.render().size();
  std::printf("render(): %.0f µs per exposition of %zu bytes\n",
              std::chrono::duration<double, std::micro>(clock_type::now() - start).count() / 200, bytes / 200);
}
