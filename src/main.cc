// unicorn-service: records unicorns' names in MySQL, a document database, S3
// and DynamoDB, and reports per store whether that worked.
//
// Start-up builds every process-wide object once, in a fixed order; any
// failure ends the process before the port is opened.

#include <curl/curl.h>
#include <malloc.h>
#include <mongoc/mongoc.h>
#include <mysql.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <boost/system/system_error.hpp>
#if defined(UNICORN_EXPERIMENT_ASYNC_LOGGER)
#include <spdlog/async.h>
#include <spdlog/sinks/stdout_sinks.h>
#endif
#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/config.h"
#include "config/service_config.h"
#include "http/app.h"
#include "http/server.h"
#include "metrics/listen_address.h"
#include "metrics/service_metrics.h"
#include "recording/create_unicorn.h"
#include "stores/cloud_config.h"
#include "stores/dynamodb_store.h"
#include "stores/mongodb_store.h"
#include "stores/mysql_store.h"
#include "stores/s3_store.h"
#include "util/batching_sink.h"
#include "util/cpu_quota.h"
#include "util/log_text.h"
#include "util/mutex.h"
#include "util/no_destructor.h"
#include "util/standard_descriptors.h"

namespace {

unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

// The I/O threads: one per CPU the process may use, the fewer of the CPUs
// of its affinity mask and its control group's CPU quota (a container's
// 1-CPU limit on a 64-core node is 1, not 64). `why` says where the count
// came from, for the start-up line.
unsigned io_thread_count(std::string& why) {
  const unsigned cores = usable_cores();
  const std::optional<unsigned> quota = unicorn::cpu_quota_limit();
  const std::string mask = std::to_string(cores) + (cores == 1 ? " CPU" : " CPUs") + " in the affinity mask";
  if (!quota) {
    why = mask + ", no CPU quota";
    return cores;
  }
  why = mask + ", a CPU quota of " + std::to_string(*quota) + (*quota == 1 ? " CPU" : " CPUs");
  return std::min(cores, *quota);
}

// The console sink is the program's own BatchingSink. Built with
// -DUNICORN_EXPERIMENT_ASYNC_LOGGER, spdlog's async_logger over a stderr sink
// takes its place: the comparison bench/log_sink.sh measures
// (docs/performance.md, "Log sink"); not a configuration of the service.
std::shared_ptr<spdlog::logger> make_logger() {
#if defined(UNICORN_EXPERIMENT_ASYNC_LOGGER)
  spdlog::init_thread_pool(8192, 1);
  auto logger = std::make_shared<spdlog::async_logger>("unicorn-service",
                                                       std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                                                       spdlog::thread_pool(), spdlog::async_overflow_policy::block);
#else
  auto logger = std::make_shared<spdlog::logger>("unicorn-service", std::make_shared<unicorn::BatchingSink>(2));
#endif
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %l %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::info);
  return logger;
}

constexpr unsigned short SERVICE_PORT = 8080;

// Metrics are served only when UNICORN_METRICS_ADDRESS names where; a bad
// value ends start-up like any other start-up failure.
std::optional<unicorn::metrics::ListenAddress> metrics_address() {
  const char* value = std::getenv(unicorn::metrics::ADDRESS_VARIABLE);
  if (!value) return std::nullopt;
  try {
    return unicorn::metrics::parse_listen_address(value, SERVICE_PORT);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string(unicorn::metrics::ADDRESS_VARIABLE) + ": " + e.what());
  }
}

// One bound on the whole exit, from the stop signal to the end of the
// process: the drain (requests in progress answered, idle connections
// closed), the metrics listener's stop and what runs after serve returns.
// A recording's steps are bounded one by one (MySQL 3 s, S3 and DynamoDB by
// their transport's time-outs, the document store by its connection
// string's, 30 s of server selection by default), so a drain with stalled
// stores takes about 35 s. A wait that does not end would otherwise hold the
// process until its supervisor's kill, with nothing said: past the bound the
// process logs what is still in progress and ends at once with status 1.
// Below systemd's TimeoutStopSec (75 s) and the Deployment's grace (90 s,
// 10 s of it the preStop pause).
constexpr std::chrono::seconds EXIT_BOUND{45};

// The thread that enforces EXIT_BOUND: started with the service (every
// thread is started before the port opens), it waits for the drain to begin,
// then for the bound. That thread uses the object until the process ends,
// so it is never destroyed (a NoDestructor).
class ExitBound {
 public:
  ExitBound(const unicorn::http::Server* server, spdlog::logger& logger) : server_(server), logger_(logger) {
    unicorn::http::start_thread([this] { run(); }).detach();
  }

  // The drain has begun. Called on the accepting thread.
  void start() noexcept {
    unicorn::MutexLock lock(mu_);
    started_ = true;
    changed_.notify_one();
  }

 private:
  void run() {
    {
      unicorn::MutexLock lock(mu_);
      changed_.wait(mu_, [&]() REQUIRES(mu_) { return started_; });
    }
    std::this_thread::sleep_for(EXIT_BOUND);
    logger_.error("Exit not complete {} s after the stop signal (recordings in progress: {}, waiting: {}): ending now",
                  EXIT_BOUND.count(), server_->requests_in_flight(), server_->requests_waiting());
    logger_.flush();  // bounded: the sink waits at most STALL_WAIT for a console that takes nothing
    ::_exit(1);
  }

  const unicorn::http::Server* const server_;
  spdlog::logger& logger_;
  unicorn::Mutex mu_;
  unicorn::CondVar changed_;
  bool started_ GUARDED_BY(mu_) = false;
};

// What lives how long. Every process-wide object is built once, below, each
// after those it uses (the metrics, the logger, the configuration, the store
// clients, the store and route tables, the servers and the exit bound), and
// none is destroyed while the service runs:
// - NoDestructor: the metrics, the logger and its sink, the four store
//   clients (with the connections they hold) and the exit bound. Threads
//   nobody joins use them while exit runs: the document-database pool's
//   monitor (which logs through the logger), a credential fetch still
//   running in the background, the exit bound's own. Destroying the pool
//   would also first end its server sessions, delaying the exit for
//   nothing. The client libraries are never shut down either (no
//   mysql_library_end, mongoc_cleanup or curl_global_cleanup): those
//   clients still use them.
// - Plain function-local statics, destroyed after main returns, in the
//   reverse order of their construction: the servers (stopped and their
//   threads joined before serve returns), the route tables, the store
//   table, the configuration. Nothing that outlives them refers to them.
int serve() {
  using namespace unicorn;

  static const std::optional<metrics::ListenAddress> metrics_at = metrics_address();
  static metrics::ServiceMetrics* const service_metrics = []() -> metrics::ServiceMetrics* {
    if (!metrics_at) return nullptr;
    static NoDestructor<metrics::ServiceMetrics> built(UNICORN_VERSION);
    return built.get();
  }();
  if (service_metrics) unicorn::cloud::set_credentials_observer(service_metrics);

  // The server's log channel carries the program's own lines too.
  static const NoDestructor<std::shared_ptr<spdlog::logger>> shared_logger(make_logger());
  static const std::shared_ptr<spdlog::logger>& logger = *shared_logger;
  if (auto sink = std::dynamic_pointer_cast<BatchingSink>(logger->sinks().front()); sink && service_metrics)
    service_metrics->watch_log([sink] { return sink->dropped_lines(); });
  route_mongoc_log(*logger);

  static const ServiceConfig config = load_config("config.json");
  static const NoDestructor<MysqlStore> conn(
      config, logger,
      service_metrics ? MysqlStore::HoldObserver(
                            [](std::chrono::steady_clock::duration held) { service_metrics->mysql_held(held); })
                      : MysqlStore::HoldObserver());
  static const NoDestructor<MongodbStore> mongo_client(config.docdb_uri);

  static const std::string bucket_name = config.s3_bucket;
  static const std::string table_name = config.dynamodb_table;
  // Credentials, region and endpoints from the standard AWS configuration;
  // creating the clients contacts nothing.
  static const unicorn::cloud::StandardConfig cloud_config = unicorn::cloud::resolve_standard_config();
  static const NoDestructor<S3Store> s3_client(std::make_shared<unicorn::cloud::S3Client>(cloud_config, CLOUD_CONFIG),
                                               bucket_name);
  static const NoDestructor<DynamoDbStore> dynamodb(
      std::make_shared<unicorn::cloud::DynamoDbClient>(cloud_config, CLOUD_CONFIG), table_name);

  // The stores, in the order the steps run and the answer lists them: the
  // answer's member (also the metrics' store label), the start of a failed
  // step's error line, the step.
  static const StoreTable stores = [] {
    StoreTable table{
        {"mysql", "Failed to insert to mysql: ", [](std::string_view name) { return conn->write(name); }},
        {"mongodb", "Failed to insert to mongodb: ", [](std::string_view name) { return mongo_client->write(name); }},
        {"s3", "Failed to upload to S3: ", [](std::string_view name) { return s3_client->write(name); }},
        {"dynamodb", "Failed to insert to dynamodb: ", [](std::string_view name) { return dynamodb->write(name); }},
    };
    if (service_metrics)
      for (StoreEntry& entry : table) entry.step = service_metrics->instrument(entry.member, std::move(entry.step));
    return table;
  }();
  static const http::RouteTable app = http::make_app(
      store_members(stores), [](const Unicorn& unicorn) { return create_unicorn(unicorn, stores, *logger); });

  http::ServerOptions options;
  std::string io_threads_why;
  options.io_threads = io_thread_count(io_threads_why);
  options.observer = service_metrics;
  static ExitBound* exit_bound = nullptr;  // set below, before the port opens
  options.on_stop = [] {
    if (exit_bound) exit_bound->start();
  };
  static http::Server server(app, *logger, options);
  static NoDestructor<ExitBound> bound(&server, *logger);
  exit_bound = bound.get();

  // The metrics listener: a server of its own with /metrics alone, so that
  // nothing of it is reachable on the service port. Opened first, so that a
  // failure to open it leaves port 8080 unopened.
  static std::unique_ptr<http::Server> metrics_server;
  if (service_metrics) {
    service_metrics->watch_server(&server);
    service_metrics->watch_mysql([] { return conn->connection_usable(); });
    service_metrics->watch_mysql_writable([] { return conn->writable(); });
    static const http::RouteTable metrics_app = metrics::make_metrics_app(*service_metrics);
    http::ServerOptions metrics_options;
    metrics_options.worker_threads = 1;  // /metrics runs where it is read
    // A few scrapers at a time: a flood of connections here costs the service little.
    metrics_options.limits.max_connections = 1024;
    metrics_options.limits.read_budget = 4 * 1024 * 1024;
    // Scraped until the service port has drained, then stopped below.
    metrics_options.handle_signals = false;
    metrics_server = std::make_unique<http::Server>(metrics_app, *logger, metrics_options);
    try {
      metrics_server->listen(metrics_at->host, metrics_at->port);
    } catch (const boost::system::system_error& e) {
      throw std::runtime_error("Cannot listen on " + metrics_at->to_string() + " (" + metrics::ADDRESS_VARIABLE +
                               "): " + e.code().message());
    }
  }
  // Every thread is started before port 8080 opens: one that cannot be
  // created ends start-up here.
  std::thread metrics_thread;
  if (metrics_server) metrics_thread = http::start_thread([] { metrics_server->run(); });
  try {
    server.listen("0.0.0.0", SERVICE_PORT);
  } catch (const boost::system::system_error& e) {
    logger->error("Cannot listen on 0.0.0.0:8080: {}", e.code().message());
    logger->flush();
    if (metrics_server) {
      metrics_server->stop();
      metrics_thread.join();
    }
    return 1;
  }
  if (metrics_server) logger->info("Metrics on http://{}/metrics", metrics_at->to_string());
  logger->info("I/O threads: {} ({})", options.io_threads, io_threads_why);
  logger->info("Listening on http://0.0.0.0:8080 (unicorn-service " UNICORN_VERSION ")");
  sd_notify(0, "READY=1");  // to systemd (Type=notify), when it started the service; else nothing
  server.run();
  if (metrics_server) {
    metrics_server->stop();
    metrics_thread.join();
  }
  logger->info("Stopped");
  logger->flush();
  return 0;
}

constexpr const char* USAGE =
    "usage: unicorn-service [--help | --version]\n"
    "Serves HTTP on 0.0.0.0:8080. Reads config.json from the working directory and the AWS\n"
    "configuration (AWS_* variables, ~/.aws/config) from the environment; takes no other arguments.\n"
    "Prometheus metrics on /metrics only when UNICORN_METRICS_ADDRESS is set (e.g. 127.0.0.1:9464).\n";

}  // namespace

int main(int argc, char** argv) {
  // Started with standard input, output or error closed, the first
  // connection opened would take its number, and log lines would be written
  // into it.
  if (!unicorn::open_standard_descriptors()) return 127;
  // Answered before anything is read or connected.
  if (argc > 1) {
    const bool version = std::strcmp(argv[1], "--version") == 0, help = std::strcmp(argv[1], "--help") == 0;
    if (argc == 2 && version) std::printf("unicorn-service %s\n", UNICORN_VERSION);
    if (argc == 2 && help) std::fputs(USAGE, stdout);
    if (argc == 2 && (version || help)) return 0;
    std::fprintf(stderr, "unicorn-service: unknown argument '%s'\n%s", argv[version || help ? 2 : 1], USAGE);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // A write past RLIMIT_FSIZE (a staging file, a log on disk) fails with
  // EFBIG, reported by its step, instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Blocks from 128 KiB (request bodies up to 1 MiB, their JSON values) are
  // always mapped on their own and returned to the system when freed. By
  // default glibc raises this threshold after the first such free, and a
  // burst of large bodies then stays in the heaps of the threads that held it.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // NOLINT(concurrency-mt-unsafe): no other thread yet
  // Process-wide library set-up, before any thread starts.
  mysql_library_init(0, nullptr, nullptr);
  mongoc_init();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    return serve();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unicorn-service: start-up failed: %s\n",
                 unicorn::printable(unicorn::bounded_text(e.what(), unicorn::MAX_ERROR_TEXT)).c_str());
    return 1;
  }
}
