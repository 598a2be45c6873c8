#pragma once
// The document store: a pool of clients of the document database, and the
// insert of a name into collection `unicorns` of database `test`.

#include <spdlog/fwd.h>

#include <memory>
#include <string>
#include <string_view>

#include "recording/store_step.h"

// The client library's pool, declared as <mongoc/mongoc.h> declares it; only
// mongodb_store.cc includes the library.
typedef struct _mongoc_client_pool_t mongoc_client_pool_t;

namespace unicorn {

struct client_pool_destroy {
  void operator()(mongoc_client_pool_t* p) const;  // mongoc_client_pool_destroy
};
using client_pool_ptr = std::unique_ptr<mongoc_client_pool_t, client_pool_destroy>;

// Sends libmongoc's own log lines at warning level and worse to `logger`
// and drops the rest. Call once, after mongoc_init(); `logger` must live
// until the process ends.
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
  explicit MongodbStore(const std::string& uri);

  StepResult write(std::string_view name) const;

 private:
  client_pool_ptr pool_;
};

}  // namespace unicorn
