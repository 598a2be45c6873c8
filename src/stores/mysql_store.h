#pragma once
// The MySQL store: the service's one connection, and the insert of a name
// into table `unicorns`.

#include <mysql.h>
#include <spdlog/logger.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/errors.h"
#include "config/service_config.h"
#include "recording/store_step.h"

namespace unicorn {

struct mysql_closer {
  void operator()(MYSQL* m) const {
    if (m) mysql_close(m);
  }
};
using mysql_ptr = std::unique_ptr<MYSQL, mysql_closer>;

struct stmt_closer {
  void operator()(MYSQL_STMT* s) const {
    if (s) mysql_stmt_close(s);
  }
};
using stmt_ptr = std::unique_ptr<MYSQL_STMT, stmt_closer>;

// Thread-safe: requests take turns on the one connection. The connection is
// never re-opened: once broken, every write fails until the service restarts.
class MysqlStore {
 public:
  // Opens the connection (port 3306, utf8mb4, a strict sql_mode for the
  // session, autocommit). Throws std::runtime_error with the client's text
  // when that fails. Reads `config` only here: nothing of it is kept but
  // whether its account is privileged, and its password, masked in every
  // error text (a server that asked for it in clear text may quote it).
  MysqlStore(const ServiceConfig& config, std::shared_ptr<spdlog::logger> logger);

  // Inserts one row (a row stored with any warning or note fails); when the
  // configured account is privileged, warns through the logger and answers
  // its member false although the row is stored.
  StepResult write(std::string_view name);

  static bool is_privileged(std::string_view user) { return user == "root" || user == "admin"; }

  // True while the connection is usable; false from the first error that
  // says it is gone (it is never re-opened, so this is the signal to restart
  // the process). Decided from the client's error codes; pings nothing.
  bool connection_usable() const { return usable_.load(std::memory_order_relaxed); }

  // The client error codes of a connection that is gone for good: server
  // gone away, lost during a query, killed.
  static bool is_connection_lost(unsigned error_code);

 private:
  StepError insert(std::string_view name);
  // Notes `error_code` (mysql_errno or mysql_stmt_errno) of a failed call.
  void note_error(unsigned error_code);

  const bool privileged_;
  const std::shared_ptr<spdlog::logger> logger_;
  const cloud::Secrets secrets_;  // the password
  std::mutex mu_;
  mysql_ptr conn_;  // guarded by mu_
  stmt_ptr stmt_;   // guarded by mu_; the INSERT, prepared on first use (closed before conn_)
  unsigned long max_packet_ = 0;  // the server's max_allowed_packet for this session; 0: unknown
  std::atomic<bool> usable_{true};
};

}  // namespace unicorn
