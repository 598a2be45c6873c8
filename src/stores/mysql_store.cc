#include "stores/mysql_store.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cstdlib>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "cloud/file_io.h"
#include "util/log_text.h"

namespace unicorn {

void mysql_closer::operator()(MYSQL* m) const {
  if (m) mysql_close(m);
}

void stmt_closer::operator()(MYSQL_STMT* s) const {
  if (s) mysql_stmt_close(s);
}

namespace {

constexpr unsigned SERVICE_PORT = 3306;  // fixed: the configuration has no port
// Bounds start-up and a re-open against an unreachable host, and a request
// against a server that stopped answering (the connection is then closed
// and the next request re-opens it).
constexpr unsigned CONNECT_TIMEOUT_S = 10;
constexpr unsigned IO_TIMEOUT_S = 30;
constexpr std::string_view INSERT_SQL = "INSERT INTO unicorns (name) VALUES (?)";
// The session's settings, run by the client after the server's
// init_connect (which runs after the handshake chose utf8mb4, and may set
// anything a session can), at every open:
// - the character set again: an init_connect of SET NAMES latin1 had the
//   name's UTF-8 bytes read as latin1 characters and stored as other text,
//   with no warning;
// - strict, whatever the server's own sql_mode: a name the column cannot
//   hold (too long, a character its character set lacks) is then refused
//   with the server's error instead of stored altered with a warning,
//   and without EMPTY_STRING_IS_NULL (MariaDB's), which stored the empty
//   name as NULL (or refused it, in a NOT NULL column);
// - notes reported: a strict session still stores some names altered with
//   only a note (excess trailing spaces cut), and with sql_notes = 0 (the
//   server's global, or init_connect) that note was not counted, so the
//   altered row was answered true;
// - a commit that keeps the session: with completion_type RELEASE the
//   server closed the connection after every commit.
// A failing command fails the open.
constexpr const char* SESSION_SQL[] = {
    "SET NAMES utf8mb4",
    ("SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ',STRICT_ALL_TABLES,'), "
     "',EMPTY_STRING_IS_NULL,', ','))"),
    "SET SESSION sql_notes = 1",
    "SET SESSION completion_type = 'NO_CHAIN'",
};

// The server's diagnostics for the last statement on `m`, as
// "Level Code: Message" joined by "; ".
std::string diagnostics(MYSQL* m) {
  if (mysql_query(m, "SHOW WARNINGS")) return std::string("(SHOW WARNINGS failed: ") + mysql_error(m) + ")";
  MYSQL_RES* res = mysql_store_result(m);
  if (!res) return std::string("(SHOW WARNINGS failed: ") + mysql_error(m) + ")";
  std::string text;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    if (mysql_num_fields(res) < 3) break;
    if (!text.empty()) text += "; ";
    text += std::string(row[0] ? row[0] : "") + " " + (row[1] ? row[1] : "") + ": " + (row[2] ? row[2] : "");
  }
  mysql_free_result(res);
  return text;
}

// The session's max_allowed_packet (fixed for the connection's life), or 0
// when the server does not say. A statement longer than that is not
// refused but answered by the server closing the connection, and so fails
// the request after it too.
unsigned long read_max_packet(MYSQL* m) {
  if (mysql_query(m, "SELECT @@SESSION.max_allowed_packet")) return 0;
  MYSQL_RES* res = mysql_store_result(m);
  if (!res) return 0;
  unsigned long value = 0;
  if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) value = std::strtoul(row[0], nullptr, 10);
  mysql_free_result(res);
  return value;
}

// Bytes of the execute packet besides the name: command, statement id,
// flags, iteration count, NULL bitmap, types and the name's length (at most
// 9 bytes), with room to spare.
constexpr unsigned long EXECUTE_OVERHEAD = 64;

// The second look at a host the client could not reach, only to name the cause.
constexpr int PROBE_TIMEOUT_MS = 2000;

// Why a TCP connection to host:port fails, as the errno's text; empty when it
// succeeds. Connector/C reports the errno of its non-blocking connect
// ("(115)", "Operation now in progress") rather than the refusal or time-out
// that ended it, so start-up, about to exit anyway, asks once more itself.
std::string tcp_connect_fault(const std::string& host, unsigned port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return std::string("cannot resolve the host name: ") + gai_strerror(rc);
  std::string fault = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      fault = cloud::errno_text(errno);
      continue;
    }
    int err = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, PROBE_TIMEOUT_MS) <= 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    close(fd);
    if (err == 0) {
      fault.clear();
      break;
    }
    fault = cloud::errno_text(err);
  }
  freeaddrinfo(found);
  return fault;
}

// "Cannot connect to MySQL: HOST:3306: " and what went wrong, in words.
// `probe`: ask the host again to name a refusal or time-out (start-up only:
// a re-open is bounded by the connect time-out alone).
std::string connect_error(MYSQL* m, const std::string& host, bool probe) {
  const bool v6 = host.find(':') != std::string::npos;
  std::string text = "Cannot connect to MySQL: " + std::string(v6 ? "[" : "") + printable(host) + (v6 ? "]" : "") +
                     ":" + std::to_string(SERVICE_PORT) + ": ";
  const unsigned code = mysql_errno(m);
  if (code == CR_UNKNOWN_HOST) {
    // "Unknown server host 'x' (-2)": the number is getaddrinfo's. Not asked
    // again: a resolver that got no answer took its full time-out already.
    const std::string client = mysql_error(m);
    const std::size_t open = client.rfind('(');
    int rc = 0;
    if (open != std::string::npos &&
        std::from_chars(client.data() + open + 1, client.data() + client.size(), rc).ec == std::errc() && rc < 0)
      return text + "cannot resolve the host name: " + gai_strerror(rc);
    return text + client;
  }
  if (probe && (code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR)) {
    std::string fault = tcp_connect_fault(host, SERVICE_PORT);
    if (!fault.empty()) return text + fault;
  }
  return text + mysql_error(m);
}

// True when the server has closed (or reset) the idle connection `m`: the
// protocol has nothing for the client between a statement's answer and the
// next statement but the server's parting error and its close, so anything
// to read means the connection is over. A system call, no round trip.
bool closed_by_server(MYSQL* m) {
  const my_socket fd = mysql_get_socket(m);
  if (fd < 0) return true;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int rc;
  do {
    rc = poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// A connection with the session's settings, autocommit on, and the
// session's max_allowed_packet in `max_packet`. Throws std::runtime_error
// with the client's text.
mysql_ptr open_session(const std::string& host, const std::string& user, const std::string& password,
                       const std::string& database, bool probe, unsigned long& max_packet) {
  mysql_ptr conn(mysql_init(nullptr));
  if (!conn) throw std::runtime_error("mysql: out of memory");
  MYSQL* m = conn.get();
  const unsigned connect_timeout = CONNECT_TIMEOUT_S, io_timeout = IO_TIMEOUT_S;
  const my_bool no = 0;
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  // The client's own reconnect would re-run a statement the server may
  // have applied; re-opening is this store's, between requests.
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &no);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  for (const char* sql : SESSION_SQL) mysql_optionsv(m, MYSQL_INIT_COMMAND, sql);
  // The host is always reached over TCP on port 3306, "localhost" included.
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m, host.c_str(), user.c_str(), password.c_str(), database.c_str(), SERVICE_PORT, nullptr, 0))
    throw std::runtime_error(connect_error(m, host, probe));
  // The client library opens its socket without close-on-exec.
  if (const my_socket fd = mysql_get_socket(m); fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (mysql_autocommit(m, 1)) throw std::runtime_error(std::string("Cannot set autocommit: ") + mysql_error(m));
  max_packet = read_max_packet(m);
  return conn;
}

}  // namespace

MysqlStore::MysqlStore(const ServiceConfig& config, std::shared_ptr<spdlog::logger> logger)
    : privileged_(is_privileged(config.mysql_user)),
      host_(config.mysql_host),
      user_(config.mysql_user),
      password_(config.mysql_password),
      database_(config.mysql_database),
      logger_(std::move(logger)),
      secrets_(cloud::Secrets().add(config.mysql_password)) {
  // A server that asked for the password in clear text may quote it.
  try {
    conn_ = open_session(host_, user_, password_, database_, true, max_packet_);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(secrets_.mask(e.what()));
  }
}

bool MysqlStore::is_connection_lost(unsigned error_code) {
  switch (error_code) {
    case CR_SERVER_GONE_ERROR:     // 2006
    case CR_SERVER_LOST:           // 2013
    case CR_SERVER_LOST_EXTENDED:  // 2055
    case CR_COMMANDS_OUT_OF_SYNC:  // 2014: the client no longer knows where the protocol stands
    case ER_CONNECTION_KILLED:     // 1927: KILL CONNECTION
    case ER_SERVER_SHUTDOWN:       // 1053
    case ER_NET_PACKET_TOO_LARGE:  // 1153, and 1158-1161: the server closes the connection after these
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case 4031:  // ER_CLIENT_INTERACTION_TIMEOUT: MySQL 8's word for wait_timeout
      return true;
    default: return false;
  }
}

void MysqlStore::note_error(unsigned error_code, const std::string& error) const {
  if (is_connection_lost(error_code)) drop_connection(error);
}

void MysqlStore::drop_connection(std::string why) const {
  lost_because_ = std::move(why);
  stmt_.reset();
  conn_.reset();
  usable_.store(false, std::memory_order_relaxed);
}

StepError MysqlStore::reopen() const {
  try {
    conn_ = open_session(host_, user_, password_, database_, false, max_packet_);
  } catch (const std::exception& e) {
    reopen_fault_ = e.what();
    reopen_failed_at_ = std::chrono::steady_clock::now();
    return reopen_fault_;
  }
  usable_.store(true, std::memory_order_relaxed);
  logger_->warn("Re-opened the MySQL connection, which was lost: {}", printable(secrets_.mask(lost_because_)));
  return std::nullopt;
}

StepError MysqlStore::insert(std::string_view name) const {
  const auto arrived = std::chrono::steady_clock::now();
  MutexLock lock(mu_);
  if (conn_ && closed_by_server(conn_.get())) {
    // Found before anything is sent: re-opened for this request.
    drop_connection("the server closed it while it was idle");
  }
  if (!conn_) {
    // Requests queued behind an attempt that failed (an unreachable host
    // takes the whole connect time-out) fail with its text rather than
    // each spend the time-out again in turn.
    if (reopen_failed_at_ > arrived) return reopen_fault_ + " (the re-open tried while this request waited)";
    if (StepError error = reopen()) return error;
  }
  if (max_packet_ != 0 && name.size() > max_packet_ - std::min(max_packet_, EXECUTE_OVERHEAD))
    return "a name of " + std::to_string(name.size()) + " bytes does not fit the server's max_allowed_packet (" +
           std::to_string(max_packet_) + " bytes); not sent, so that the server keeps the connection";
  MYSQL* m = conn_.get();
  // Prepared once and kept: preparing for every request cost two more
  // round trips on the one connection, with the lock held.
  if (!stmt_) {
    stmt_ptr stmt(mysql_stmt_init(m));
    if (!stmt) {
      std::string error = mysql_error(m);
      note_error(mysql_errno(m), error);
      return error;
    }
    if (mysql_stmt_prepare(stmt.get(), INSERT_SQL.data(), INSERT_SQL.size())) {
      std::string error = mysql_stmt_error(stmt.get());
      const unsigned code = mysql_stmt_errno(stmt.get());
      stmt.reset();  // before the connection it belongs to
      note_error(code, error);
      return error;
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
    const unsigned code = mysql_stmt_errno(stmt_.get());
    // After a failure the statement is prepared afresh next time, in case
    // the server no longer knows it.
    stmt_.reset();
    note_error(code, error);
    return error;
  }
  // Even a strict session stores some names altered with only a note (excess
  // trailing spaces cut, for one): any diagnostic fails the step, since the
  // row may not hold the name exactly.
  if (mysql_stmt_warning_count(stmt_.get()) > 0) return "the row was stored with a warning: " + diagnostics(m);
  if (mysql_commit(m)) {
    std::string error = mysql_error(m);
    note_error(mysql_errno(m), error);
    return error;
  }
  return std::nullopt;
}

StepResult MysqlStore::write(std::string_view name) const {
  if (StepError error = insert(name)) return secrets_.mask(*error);
  if (!privileged_) return {};
  logger_->warn("You are using root user to connect to MySQL");
  return {std::nullopt, false};
}

}  // namespace unicorn
