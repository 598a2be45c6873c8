#pragma once
// The document store: a pool of clients of the document database, and the
// insert of a name into collection `unicorns` of database `test`.

#include <spdlog/fwd.h>

#include <memory>
#include <string>
#include <string_view>

#include "stores/store_step.h"
#include "util/redaction.h"

// The client library's pool, declared as <mongoc/mongoc.h> declares it; only
// mongodb_store.cc includes the library.
typedef struct _mongoc_client_pool_t mongoc_client_pool_t;

namespace unicorn {

struct client_pool_destroy {
  void operator()(mongoc_client_pool_t* p) const;  // mongoc_client_pool_destroy
};
using client_pool_ptr = std::unique_ptr<mongoc_client_pool_t, client_pool_destroy>;

// Sends libmongoc's own log lines at warning level and worse to `logger`
// and drops the rest; each is masked with the secrets of every MongodbStore
// built so far (and cut like any text from outside). Call once, after
// mongoc_init(); `logger` must live until the process ends.
void route_mongoc_log(spdlog::logger& logger);

// write() is the mongodb step of the store table (main.cc): it may be called
// from many threads at once and never throws; a failure is its StepResult's
// error text.
//
// Each write pops a client from the pool. Reconnecting after the
// database went away is the pool's own work.
class MongodbStore {
 public:
  // Parses the connection string and builds the pool without contacting a
  // server (an SRV seed list is resolved here). Throws std::runtime_error
  // with the client's text when the string is malformed (also when an
  // unescaped "@" would make part of the password a host name); the text
  // never repeats the connection string, the user name or the password.
  // The string's secrets (user name and password, as spelled and decoded,
  // the TLS key file's password, an AWS session token) are masked in every
  // error text of the store and, for the rest of the process, in every log
  // line of the driver, from before the string is parsed.
  explicit MongodbStore(const std::string& uri);

  [[nodiscard]] StepResult write(std::string_view name) const;

 private:
  Secrets secrets_;
  client_pool_ptr pool_;
};

}  // namespace unicorn
