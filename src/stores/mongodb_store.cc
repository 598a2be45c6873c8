#include "stores/mongodb_store.h"

#include <mongoc/mongoc.h>
#include <spdlog/logger.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/log_text.h"
#include "util/mutex.h"
#include "util/no_destructor.h"
#include "util/redaction.h"

namespace unicorn {

void client_pool_destroy::operator()(mongoc_client_pool_t* p) const {
  if (p) mongoc_client_pool_destroy(p);
}

namespace {

struct uri_destroy {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
struct collection_destroy {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};

// Returns a popped client to its pool on every path.
class PooledClient {
 public:
  explicit PooledClient(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  ~PooledClient() { mongoc_client_pool_push(pool_, client_); }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// The secrets of every connection string a store was built from, masked in
// each of the driver's log lines (a server's refusal of a login may quote
// the password it was sent). Never destroyed: the pools' monitor threads
// log while exit runs.
constinit Mutex log_secrets_mu;
Secrets& log_secrets() REQUIRES(log_secrets_mu) {
  static NoDestructor<Secrets> secrets;
  return *secrets;
}

void add_log_secrets(const std::vector<std::string>& values) {
  MutexLock lock(log_secrets_mu);
  for (const std::string& v : values) log_secrets().add(v);
}

void log_handler(mongoc_log_level_t level, const char* domain, const char* message, void* user_data) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  auto* logger = static_cast<spdlog::logger*>(user_data);
  const std::string_view text = message ? message : "";
  std::string masked;
  {
    MutexLock lock(log_secrets_mu);
    masked = log_secrets().redact(text);
  }
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL: logger->error("mongoc {}: {}", domain, printable(masked)); break;
    case MONGOC_LOG_LEVEL_WARNING: logger->warn("mongoc {}: {}", domain, printable(masked)); break;
    default: break;
  }
}

constexpr std::string_view PERCENT_ENCODE =
    "percent-encode the user name and password (\":\" as %3A, \"@\" as %40, \"/\" as %2F, \"%\" as %25)";

// The user name and password as the connection string spells them: what
// lies between "://" and the last "@" (none: empty).
std::string_view userinfo_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto at = uri.rfind('@');
  if (at == std::string_view::npos || at < scheme_end + 3) return {};
  return uri.substr(scheme_end + 3, at - scheme_end - 3);
}

// The secrets of a connection string as it is spelled: its user
// information whole, the user name and the password (percent-encoded or
// not: Secrets also finds each decoded, and in any encoding of it).
std::vector<std::string> spelled_secrets(std::string_view uri) {
  const std::string_view userinfo = userinfo_of(uri);
  std::vector<std::string> values{std::string(userinfo)};
  if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
    values.emplace_back(userinfo.substr(0, colon));
    values.emplace_back(userinfo.substr(colon + 1));
  }
  return values;
}

// The secrets the driver read from a parsed connection string: the user
// name and password decoded, the TLS key file's password, and an AWS
// session token among the mechanism's properties.
std::vector<std::string> parsed_secrets(const mongoc_uri_t* uri) {
  std::vector<std::string> values;
  const auto add = [&](const char* v) {
    if (v) values.emplace_back(v);
  };
  add(mongoc_uri_get_username(uri));
  add(mongoc_uri_get_password(uri));
  add(mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILEPASSWORD, nullptr));
  add(mongoc_uri_get_option_as_utf8(uri, MONGOC_URI_SSLCLIENTCERTIFICATEKEYPASSWORD, nullptr));
  bson_t properties;
  bson_iter_t it;
  if (mongoc_uri_get_mechanism_properties(uri, &properties) && bson_iter_init(&it, &properties)) {
    while (bson_iter_next(&it)) {
      if (BSON_ITER_HOLDS_UTF8(&it) && std::string_view(bson_iter_key(&it)) == "AWS_SESSION_TOKEN")
        add(bson_iter_utf8(&it, nullptr));
    }
  }
  return values;
}

Secrets secrets_of(const std::vector<std::string>& values) {
  Secrets secrets;
  for (const std::string& v : values) secrets.add(v);
  return secrets;
}

// The driver's text for a connection string it refused, without the user
// name or password it may quote ("Password \"pa:ss\" must not have
// unescaped chars").
std::string uri_error_text(std::string_view driver_text, const Secrets& secrets) {
  if (driver_text.starts_with("Password \"") || driver_text.starts_with("Username \"")) {
    return "the user name or password holds a character that must be percent-encoded; " + std::string(PERCENT_ENCODE);
  }
  // Other texts name options and their values, never the credentials; they
  // are masked all the same.
  return secrets.redact(driver_text);
}

// libmongoc initialises itself when it is loaded, before main(), and may
// already log then (with /dev/shm not writable: "Falling back to malloc for
// counters."). Until route_mongoc_log() names the logger, its lines are held
// here instead of being printed in the driver's own format; a process that
// never names one (--version) drops them.
struct HeldLine {
  mongoc_log_level_t level;
  std::string domain, message;
};
// Both constant-initialised: hold_line() may run before any constructor.
constinit Mutex held_mu;
std::vector<HeldLine> held_lines GUARDED_BY(held_mu);
constexpr std::size_t MAX_HELD_LINES = 64;

void hold_line(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  MutexLock lock(held_mu);
  if (held_lines.size() < MAX_HELD_LINES) held_lines.push_back({level, domain ? domain : "", message ? message : ""});
}

void hold_mongoc_log() { mongoc_log_set_handler(hold_line, nullptr); }

// Runs before any shared library's initialiser, libmongoc's included.
[[gnu::used, gnu::section(".preinit_array")]] void (*const hold_mongoc_log_early)() = hold_mongoc_log;

}  // namespace

void route_mongoc_log(spdlog::logger& logger) {
  mongoc_log_set_handler(log_handler, &logger);
  std::vector<HeldLine> lines;
  {
    MutexLock lock(held_mu);
    lines.swap(held_lines);
  }
  for (const HeldLine& l : lines) log_handler(l.level, l.domain.c_str(), l.message.c_str(), &logger);
}

MongodbStore::MongodbStore(const std::string& uri_text) {
  // Registered before the driver parses the string, which may log.
  std::vector<std::string> secrets = spelled_secrets(uri_text);
  add_log_secrets(secrets);
  bson_error_t error;
  std::unique_ptr<mongoc_uri_t, uri_destroy> uri(mongoc_uri_new_with_error(uri_text.c_str(), &error));
  if (!uri) {
    throw std::runtime_error("Invalid document database connection string: " +
                             uri_error_text(error.message, secrets_of(secrets)));
  }
  const std::vector<std::string> parsed = parsed_secrets(uri.get());
  add_log_secrets(parsed);
  secrets.insert(secrets.end(), parsed.begin(), parsed.end());
  secrets_ = secrets_of(secrets);
  // The driver takes an unescaped "@" in the password for the end of the
  // credentials, and what follows it for part of a host name, which would
  // then appear in every error that names the host.
  for (const mongoc_host_list_t* host = mongoc_uri_get_hosts(uri.get()); host; host = host->next) {
    if (std::string_view(host->host).find('@') != std::string_view::npos) {
      throw std::runtime_error(
          "Invalid document database connection string: the user name or password holds an \"@\" that is not "
          "percent-encoded; " +
          std::string(PERCENT_ENCODE));
    }
  }
  pool_.reset(mongoc_client_pool_new_with_error(uri.get(), &error));
  if (!pool_) throw std::runtime_error("Cannot create the document database client: " + secrets_.redact(error.message));
  mongoc_client_pool_set_error_api(pool_.get(), MONGOC_ERROR_API_VERSION_2);
}

StepResult MongodbStore::write(std::string_view name) const {
  PooledClient client(pool_.get());
  std::unique_ptr<mongoc_collection_t, collection_destroy> collection(
      mongoc_client_get_collection(client.get(), "test", "unicorns"));

  bson_t doc = BSON_INITIALIZER;
  bson_append_utf8(&doc, "name", 4, name.data(), static_cast<int>(name.size()));

  // Names may hold NUL, which BSON strings carry; only the values are relaxed.
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT32(&opts, "validate",
                    BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL | BSON_VALIDATE_EMPTY_KEYS |
                        BSON_VALIDATE_DOT_KEYS | BSON_VALIDATE_DOLLAR_KEYS);
  bson_error_t error;
  bool ok = mongoc_collection_insert_one(collection.get(), &doc, &opts, nullptr, &error);
  bson_destroy(&opts);
  bson_destroy(&doc);
  // A server's refusal of the login may quote the password it was sent.
  if (!ok) return StepResult::failed(secrets_.redact(error.message));
  return StepResult::ok();
}

}  // namespace unicorn
