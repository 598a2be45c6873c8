#pragma once
// The MySQL store: the service's one connection, and the insert of a name
// into table `unicorns`.

#include <spdlog/fwd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/errors.h"
#include "config/service_config.h"
#include "recording/store_step.h"
#include "util/mutex.h"

// The client library's handles, declared as <mysql.h> declares them; only
// mysql_store.cc includes the library.
typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace unicorn {

struct mysql_closer {
  void operator()(MYSQL* m) const;  // mysql_close
};
using mysql_ptr = std::unique_ptr<MYSQL, mysql_closer>;

struct stmt_closer {
  void operator()(MYSQL_STMT* s) const;  // mysql_stmt_close
};
using stmt_ptr = std::unique_ptr<MYSQL_STMT, stmt_closer>;

// write() is the mysql step of the store table (main.cc): it may be called
// from many threads at once and never throws; a failure is its StepResult's
// error text.
//
// Requests take turns on the one connection. A connection found
// broken (the server closed it, restarted, or killed it) is closed at once;
// the next request re-opens it, inside its turn and before its insert, with
// the same session settings as at start-up. An insert is never retried.
class MysqlStore {
 public:
  // Opens the connection (port 3306, utf8mb4, a strict sql_mode and notes
  // reported for the session, autocommit). Throws std::runtime_error with
  // the client's text when that fails. Keeps the four keys of section
  // `mysql` for re-opening; the password is masked in every error text (a
  // server that asked for it in clear text may quote it).
  MysqlStore(const ServiceConfig& config, std::shared_ptr<spdlog::logger> logger);

  // Inserts one row (a row stored with any warning or note fails); when the
  // configured account is privileged, warns through the logger and answers
  // its member false although the row is stored. Re-opens a connection
  // found broken by an earlier request, or closed by the server while idle
  // (seen without a round trip), first (one attempt, bounded by the
  // connect time-out, logged at warning level when it succeeds); a request
  // that waited while another's attempt failed fails with that attempt's
  // text instead of trying again.
  StepResult write(std::string_view name) const;

  static bool is_privileged(std::string_view user) { return user == "root" || user == "admin"; }

  // True while the connection is open and usable; false from the first
  // error that says it is gone until a request has re-opened it. Decided
  // from the client's error codes; pings nothing.
  bool connection_usable() const { return usable_.load(std::memory_order_relaxed); }

  // The error codes (client's or server's) after which the connection is
  // gone or no longer to be trusted: server gone away, lost during a query,
  // killed, the server shutting down, a network error on the server's side.
  static bool is_connection_lost(unsigned error_code);

 private:
  StepError insert(std::string_view name) const EXCLUDES(mu_);
  // Opens conn_ afresh; conn_ null. The connect's error text on failure.
  StepError reopen() const REQUIRES(mu_);
  // Notes `error_code` (mysql_errno or mysql_stmt_errno) of a failed call
  // whose text is `error`: closes the connection when it is gone.
  void note_error(unsigned error_code, const std::string& error) const REQUIRES(mu_);
  // Closes the statement and the connection, gone because of `why`.
  void drop_connection(std::string why) const REQUIRES(mu_);

  const bool privileged_;
  const std::string host_, user_, password_, database_;
  const std::shared_ptr<spdlog::logger> logger_;
  const cloud::Secrets secrets_;  // the password
  mutable Mutex mu_;
  mutable mysql_ptr conn_ GUARDED_BY(mu_);  // null while broken
  mutable stmt_ptr stmt_ GUARDED_BY(mu_);   // the INSERT, prepared on first use (closed before conn_)
  mutable unsigned long max_packet_ GUARDED_BY(mu_) =
      0;                                              // the server's max_allowed_packet for this session; 0: unknown
  mutable std::string lost_because_ GUARDED_BY(mu_);  // the error that closed the connection
  mutable std::string reopen_fault_ GUARDED_BY(mu_);  // why the last re-open failed
  mutable std::chrono::steady_clock::time_point reopen_failed_at_ GUARDED_BY(mu_){};  // when it ended
  mutable std::atomic<bool> usable_{true};
};

}  // namespace unicorn
