#pragma once
// The MySQL store: the service's one connection, and the insert of a name
// into table `unicorns`.

#include <spdlog/fwd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/service_config.h"
#include "stores/store_step.h"
#include "util/mutex.h"
#include "util/redaction.h"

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
// broken (the server closed it, restarted, or killed it, or did not answer
// within a request's bound) is closed at once; the next request re-opens
// it, inside its turn and before its insert, with the same session
// settings as at start-up. A connection to a server that refuses writes
// (read-only, or a cluster node outside the primary component) is closed
// too: it points at a server that is no longer the one to write to, and
// the next re-open goes through the current route. An insert is never
// retried.
class MysqlStore {
 public:
  using Clock = std::chrono::steady_clock;

  // Start-up's open as a whole: name look-up aside, the TCP connect, the
  // greeting, the login, each session setting and the max_allowed_packet
  // query end by this bound together, however the server trickles.
  static constexpr std::chrono::milliseconds OPEN_BOUND{10'000};
  // A request's whole MySQL step: the wait for its turn on the connection,
  // a re-open, the prepare, the insert and the commit. A server that stops
  // answering costs each request at most this, as the S3 step's one bound
  // on its waits; it is three times what the cloud steps' connect and read
  // time-outs allow for one call, ample for a commit's fsync under load.
  static constexpr std::chrono::milliseconds STEP_BOUND{3'000};
  // A request whose turn comes with less than this left of its bound
  // sends nothing: a call cut at the deadline closes the connection (and
  // an insert cut there may still be applied), which would cost the
  // requests after it a re-open for nothing.
  static constexpr std::chrono::milliseconds LEAST_LEFT_TO_START{500};
  // After a server refused a write, the connection is re-opened at most
  // once per this interval: a server that stays read-only costs one open
  // per interval, not one per request, and a route that has moved to a
  // writable server is followed within the interval (plus the gap to the
  // next request).
  static constexpr std::chrono::milliseconds REFUSED_REOPEN_INTERVAL{1'000};

  // Opens the connection (port 3306, utf8mb4, a strict sql_mode and notes
  // reported for the session, autocommit) within OPEN_BOUND. Throws
  // std::runtime_error with the client's text when that fails. Keeps the
  // four keys of section `mysql` for re-opening; the password is masked in
  // every error text (a server that asked for it in clear text may quote
  // it).
  // `on_hold`, when set, is told how long each request held the
  // connection: from taking its lock to releasing it (the wait for the
  // turn not included), once per request that got its turn.
  using HoldObserver = std::function<void(Clock::duration)>;
  MysqlStore(const ServiceConfig& config, std::shared_ptr<spdlog::logger> logger, HoldObserver on_hold = {});

  // Inserts one row (a row stored with any warning or note fails), the
  // whole step within STEP_BOUND from the call; when the configured account
  // is privileged, warns through the logger and answers its member false
  // although the row is stored. Re-opens a connection found broken by an
  // earlier request, or closed by the server while idle (seen without a
  // round trip), first (one attempt, within what is left of the bound,
  // logged at warning level when it succeeds); a request that waited while
  // another's attempt failed fails with that attempt's text instead of
  // trying again, and within REFUSED_REOPEN_INTERVAL of a refused write a
  // request fails without trying. A request that did not get its turn
  // within the bound, or with less than LEAST_LEFT_TO_START of it left,
  // fails without sending anything. A server that
  // refuses the write closes the connection, with a warning line naming
  // the server's answer.
  [[nodiscard]] StepResult write(std::string_view name) const;

  static bool is_privileged(std::string_view user) { return user == "root" || user == "admin"; }

  // True while the connection is open and usable, or closed only because
  // the server refused writes; false from the first error that says it is
  // gone (or a call cut at the step's bound) until a request has re-opened
  // it. Decided from the client's error codes and the step's bound; pings
  // nothing.
  bool connection_usable() const { return usable_.load(std::memory_order_relaxed); }

  // False from a write the server refused (read-only, not primary) until
  // an insert is committed again; true before any refusal.
  bool writable() const { return writable_.load(std::memory_order_relaxed); }

  // The error codes (client's or server's) after which the connection is
  // gone or no longer to be trusted: server gone away, lost during a query,
  // killed, the server shutting down, a network error on the server's side.
  static bool is_connection_lost(unsigned error_code);

  // The server's error codes that say it takes no writes at all, whatever
  // the statement: read-only (--read-only, --super-read-only, read-only
  // mode, InnoDB read-only, a read-only transaction characteristic) or a
  // cluster node outside the primary component. A lock wait time-out or a
  // deadlock is not one: the same server takes the next write.
  static bool is_write_refused(unsigned error_code);

 private:
  [[nodiscard]] StepResult insert(std::string_view name) const EXCLUDES(mu_);
  // insert()'s work once it holds the connection: `arrived` is when the
  // request came, `deadline` the end of its step.
  [[nodiscard]] StepResult insert_held(std::string_view name, Clock::time_point arrived,
                                       Clock::time_point deadline) const REQUIRES(mu_);
  // Opens conn_ afresh by `deadline`; conn_ null. The connect's error text
  // on failure.
  [[nodiscard]] StepResult reopen(Clock::time_point deadline) const REQUIRES(mu_);
  // Notes `error_code` (mysql_errno or mysql_stmt_errno) of a failed call
  // whose text is `error`: closes the connection when it is gone or when
  // the server refuses writes. `cut`: the call was cut at the step's bound.
  // The request's error text.
  std::string note_error(unsigned error_code, std::string error, bool cut) const REQUIRES(mu_);
  // Closes the statement and the connection, gone because of `why`;
  // `broken`: connection_usable() false until a re-open (a connection
  // closed because the server refused writes is not broken: writable()
  // says what is wrong).
  void drop_connection(std::string why, bool broken = true) const REQUIRES(mu_);

  const bool privileged_;
  const std::string host_, user_, password_, database_;
  const std::shared_ptr<spdlog::logger> logger_;
  const Secrets secrets_;  // the password
  const HoldObserver on_hold_;
  mutable TimedMutex mu_;
  mutable mysql_ptr conn_ GUARDED_BY(mu_);  // null while broken
  mutable stmt_ptr stmt_ GUARDED_BY(mu_);   // the INSERT, prepared on first use (closed before conn_)
  mutable unsigned long max_packet_ GUARDED_BY(mu_) =
      0;                                              // the server's max_allowed_packet for this session; 0: unknown
  mutable std::string lost_because_ GUARDED_BY(mu_);  // the error that closed the connection
  mutable std::string reopen_fault_ GUARDED_BY(mu_);  // why the last re-open failed
  mutable Clock::time_point reopen_failed_at_ GUARDED_BY(mu_){};         // when it ended
  mutable std::string refused_because_ GUARDED_BY(mu_);                  // the last refused write's error
  mutable std::optional<Clock::time_point> refused_at_ GUARDED_BY(mu_);  // when; none since a commit
  mutable std::atomic<bool> usable_{true};
  mutable std::atomic<bool> writable_{true};
};

}  // namespace unicorn
