#include "stores/mysql_store.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <cstring>
#include <stdexcept>

namespace unicorn {
namespace {

constexpr unsigned SERVICE_PORT = 3306;  // fixed: the configuration has no port
// Bounds start-up against an unreachable host, and a request against a
// server that stopped answering (the connection is then broken for good).
constexpr unsigned CONNECT_TIMEOUT_S = 10;
constexpr unsigned IO_TIMEOUT_S = 30;
constexpr std::string_view INSERT_SQL = "INSERT INTO unicorns (name) VALUES (?)";

}  // namespace

MysqlStore::MysqlStore(const ServiceConfig& config) : config_(config) {
  conn_.reset(mysql_init(nullptr));
  if (!conn_) throw std::runtime_error("mysql: out of memory");
  MYSQL* m = conn_.get();
  const unsigned connect_timeout = CONNECT_TIMEOUT_S, io_timeout = IO_TIMEOUT_S;
  const my_bool no = 0;
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &no);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The host is always reached over TCP on port 3306, "localhost" included.
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m, config.mysql_host.c_str(), config.mysql_user.c_str(), config.mysql_password.c_str(),
                          config.mysql_database.c_str(), SERVICE_PORT, nullptr, 0))
    throw std::runtime_error(std::string("Cannot connect to MySQL: ") + mysql_error(m));
  if (mysql_autocommit(m, 1)) throw std::runtime_error(std::string("Cannot set autocommit: ") + mysql_error(m));
}

bool MysqlStore::is_connection_lost(unsigned error_code) {
  switch (error_code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

void MysqlStore::note_error(unsigned error_code) {
  if (is_connection_lost(error_code)) usable_.store(false, std::memory_order_relaxed);
}

StepError MysqlStore::insert(std::string_view name) {
  std::lock_guard lock(mu_);
  MYSQL* m = conn_.get();
  // Prepared once and kept: preparing for every request cost two more
  // round trips on the one connection, with the lock held.
  if (!stmt_) {
    stmt_ptr stmt(mysql_stmt_init(m));
    if (!stmt) {
      note_error(mysql_errno(m));
      return std::string(mysql_error(m));
    }
    if (mysql_stmt_prepare(stmt.get(), INSERT_SQL.data(), INSERT_SQL.size())) {
      note_error(mysql_stmt_errno(stmt.get()));
      return std::string(mysql_stmt_error(stmt.get()));
    }
    stmt_ = std::move(stmt);
  }

  MYSQL_BIND param;
  std::memset(&param, 0, sizeof param);
  unsigned long length = name.size();
  param.buffer_type = MYSQL_TYPE_STRING;
  static char empty[1] = "";
  param.buffer = name.empty() ? empty : const_cast<char*>(name.data());
  param.buffer_length = length;
  param.length = &length;
  if (mysql_stmt_bind_param(stmt_.get(), &param) || mysql_stmt_execute(stmt_.get())) {
    std::string error = mysql_stmt_error(stmt_.get());
    note_error(mysql_stmt_errno(stmt_.get()));
    // After a failure the statement is prepared afresh next time, in case
    // the server no longer knows it.
    stmt_.reset();
    return error;
  }
  if (mysql_commit(m)) {
    note_error(mysql_errno(m));
    return std::string(mysql_error(m));
  }
  return std::nullopt;
}

StepError MysqlStore::write(std::string_view name, bool& member, spdlog::logger& logger) {
  if (StepError error = insert(name)) return error;
  if (is_privileged(config_.mysql_user)) {
    logger.warn("You are using root user to connect to MySQL");
    member = false;
  }
  return std::nullopt;
}

}  // namespace unicorn
