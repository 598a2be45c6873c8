#include "stores/mysql_store.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/file_io.h"
#include "util/log_text.h"

namespace unicorn {

void mysql_closer::operator()(MYSQL* m) const {
  if (m) mysql_close(m);
}

void stmt_closer::operator()(MYSQL_STMT* s) const {
  if (s) mysql_stmt_close(s);
}

namespace {

// The MySQL server's port, fixed: the configuration has no port key.
// (Connector/C's MYSQL_PORT macro is its build's default, not this.)
constexpr unsigned MYSQL_SERVER_PORT = 3306;
// The client library's own time-outs, per wait; every call runs on its
// non-blocking API under a bound of this store's that ends it sooner
// (OPEN_BOUND, STEP_BOUND), so these only back that up.
constexpr unsigned CONNECT_TIMEOUT_S = 10;
constexpr unsigned IO_TIMEOUT_S = 10;
constexpr std::string_view INSERT_SQL = "INSERT INTO unicorns (name) VALUES (?)";
// The session's settings, run by the client after the server's
// init_connect (which runs after the handshake chose utf8mb4, and may set
// anything a session can), at every open:
// - the character set again: an init_connect of SET NAMES latin1 would
//   have the name's UTF-8 bytes read as latin1 characters and stored as
//   other text, with no warning;
// - strict, whatever the server's own sql_mode: a name the column cannot
//   hold (too long, a character its character set lacks) is then refused
//   with the server's error instead of stored altered with a warning,
//   and without EMPTY_STRING_IS_NULL (MariaDB's), which stores the empty
//   name as NULL (or refuses it, in a NOT NULL column);
// - notes reported: a strict session still stores some names altered with
//   only a note (excess trailing spaces cut), and with sql_notes = 0 (the
//   server's global, or init_connect) that note is not counted, so the
//   altered row would be answered true;
// - a commit that keeps the session: with completion_type RELEASE the
//   server closes the connection after every commit.
// A failing command fails the open.
constexpr const char* SESSION_SQL[] = {
    "SET NAMES utf8mb4",
    ("SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ',STRICT_ALL_TABLES,'), "
     "',EMPTY_STRING_IS_NULL,', ','))"),
    "SET SESSION sql_notes = 1",
    "SET SESSION completion_type = 'NO_CHAIN'",
};

using Clock = MysqlStore::Clock;

// Seconds, for texts: "3 s", "2.5 s".
std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return std::to_string(ms / 1000) + (ms % 1000 ? "." + std::to_string(ms % 1000 / 100) : "") + " s";
}

// The point of the step or open that a non-blocking call runs under: the
// deadline, the bound it came from (for texts), and whether a call was cut
// at it.
struct Deadline {
  Clock::time_point at;
  std::chrono::milliseconds bound;
  bool cut = false;
};

// poll()'s events for the library's wait status (MYSQL_WAIT_*).
short poll_events(int status) {
  short events = 0;
  if (status & MYSQL_WAIT_READ) events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
  return events;
}

// The ready status to continue with after poll() saw `revents` for a wait
// of `status`: a reset or hang-up makes whatever was waited for ready (and
// fail); an event of nothing waited for, the library's time-out.
int ready_status(short revents, int status) {
  int ready = 0;
  if (revents & POLLIN) ready |= MYSQL_WAIT_READ;
  if (revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
  if (revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
  if (revents & (POLLERR | POLLHUP | POLLNVAL))
    ready |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
  return ready != 0 ? ready : MYSQL_WAIT_TIMEOUT;
}

// Waits for what the library asked for in `status` (MYSQL_WAIT_*), for no
// longer than the library's own time-out and `d`; returns the ready
// status to continue with. At the deadline the socket is shut down (both
// ways), so the call the library is in fails at once with its own
// lost-connection error whatever the server does; d.cut says so.
int await_ready(MYSQL* m, int status, Deadline& d) {
  const my_socket fd = mysql_get_socket(m);
  const short events = poll_events(status);
  for (;;) {
    long long wait_ms = 0;
    bool library_first = false;
    if (!d.cut) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(d.at - Clock::now()).count();
      wait_ms = std::max<long long>(left, 0);
      if (status & MYSQL_WAIT_TIMEOUT) {
        const long long library_ms = mysql_get_timeout_value_ms(m);
        if (library_ms < wait_ms) {
          wait_ms = library_ms;
          library_first = true;
        }
      }
    }
    // Without a socket (a pause of the library's own) only the time passes.
    pollfd p{fd, events, 0};
    const int rc = poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, static_cast<int>(wait_ms));
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0) return ready_status(p.revents, status);
    if (library_first) return MYSQL_WAIT_TIMEOUT;
    if (!d.cut) {
      d.cut = true;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      continue;  // the socket is ready now: the library's read or write ends
    }
    // Shut down and still not ready (a connect the shutdown did not end):
    // the library's own time-out ends the call.
    return MYSQL_WAIT_TIMEOUT;
  }
}

// Runs one call of the library's non-blocking API (`start`, then `cont`
// with the ready status, until they return 0) under `d`.
template <class Start, class Cont>
void run_until(MYSQL* m, Deadline& d, Start start, Cont cont) {
  for (int status = start(); status != 0;) status = cont(await_ready(m, status, d));
}

// The server's diagnostics for the last statement on `m`, as
// "Level Code: Message" joined by "; ".
std::string diagnostics(MYSQL* m, Deadline& d) {
  int failed = 0;
  run_until(
      m, d, [&] { return mysql_query_start(&failed, m, "SHOW WARNINGS"); },
      [&](int ready) { return mysql_query_cont(&failed, m, ready); });
  if (failed) return std::string("(SHOW WARNINGS failed: ") + mysql_error(m) + ")";
  MYSQL_RES* res = nullptr;
  run_until(
      m, d, [&] { return mysql_store_result_start(&res, m); },
      [&](int ready) { return mysql_store_result_cont(&res, m, ready); });
  if (!res) return std::string("(SHOW WARNINGS failed: ") + mysql_error(m) + ")";
  std::string text;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    if (mysql_num_fields(res) < 3) break;
    if (!text.empty()) text += "; ";
    text += std::string(row[0] ? row[0] : "") + " " + (row[1] ? row[1] : "") + ": " + (row[2] ? row[2] : "");
  }
  mysql_free_result(res);  // stored: no I/O
  return text;
}

// The session's max_allowed_packet (fixed for the connection's life), or 0
// when the server does not say. A statement longer than that is not
// refused but answered by the server closing the connection, and so fails
// the request after it too.
unsigned long read_max_packet(MYSQL* m, Deadline& d) {
  int failed = 0;
  run_until(
      m, d, [&] { return mysql_query_start(&failed, m, "SELECT @@SESSION.max_allowed_packet"); },
      [&](int ready) { return mysql_query_cont(&failed, m, ready); });
  if (failed) return 0;
  MYSQL_RES* res = nullptr;
  run_until(
      m, d, [&] { return mysql_store_result_start(&res, m); },
      [&](int ready) { return mysql_store_result_cont(&res, m, ready); });
  if (!res) return 0;
  unsigned long value = 0;
  if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) value = std::strtoul(row[0], nullptr, 10);
  mysql_free_result(res);
  return value;
}

// True when the answer to the last statement on `m` reports its
// transaction committed: the session is in autocommit mode and no
// transaction is open. A COMMIT would then commit nothing and cost a round
// trip with the connection held. In every other case (autocommit turned off
// by the server's configuration or init_connect, a transaction left open),
// or when the client cannot say, the caller sends the COMMIT.
bool committed_by_statement(MYSQL* m) {
  unsigned int status = 0;
  if (mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_AUTOCOMMIT) != 0 && (status & SERVER_STATUS_IN_TRANS) == 0;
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
      fault = errno_text(errno);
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
    fault = errno_text(err);
  }
  freeaddrinfo(found);
  return fault;
}

// "Cannot connect to MySQL: HOST:3306: " and what went wrong, in words.
// `probe`: ask the host again to name a refusal or time-out (start-up only:
// a re-open has only what is left of its request's bound). `d.cut`: the
// open was cut at its bound.
std::string connect_prefix(const std::string& host);

std::string connect_error(MYSQL* m, const std::string& host, bool probe, const Deadline& d) {
  std::string text = connect_prefix(host);
  if (d.cut)
    return text + "the open did not finish within its bound of " + seconds_text(d.bound) + " (" + mysql_error(m) + ")";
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
    std::string fault = tcp_connect_fault(host, MYSQL_SERVER_PORT);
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

// A name look-up that a thread of its own runs to its end, and that the
// caller waits for only until its deadline.
struct Lookup {
  Mutex mu;
  CondVar finished;
  bool done GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;                          // getaddrinfo's
  std::vector<std::string> addresses GUARDED_BY(mu);  // numeric, in the resolver's order
};

void look_up(Lookup& lookup, const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  std::vector<std::string> addresses;
  for (addrinfo* a = rc == 0 ? found : nullptr; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
        std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.emplace_back(text);
  }
  if (found) freeaddrinfo(found);
  {
    MutexLock lock(lookup.mu);
    lookup.done = true;
    lookup.rc = rc;
    lookup.addresses = std::move(addresses);
  }
  lookup.finished.notify_all();
}

// The addresses to dial for `host`, by `d`: the host itself when it is an
// address, otherwise the resolver's answer. The library's own look-up runs
// before there is a socket to wait on, and asks again until its connect
// time-out has passed (a resolver that does not answer holds an open 17 s
// for a 10 s time-out), so the look-up is made here, on a thread that
// finishes it alone once the caller has given up. Throws
// std::runtime_error with `prefix` and the cause.
std::vector<std::string> addresses_of(const std::string& host, const Deadline& d, const std::string& prefix) {
  in6_addr numeric{};
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1 || inet_pton(AF_INET6, host.c_str(), &numeric) == 1)
    return {host};
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host] { look_up(*lookup, host); }).detach();
  } catch (const std::system_error&) {
    look_up(*lookup, host);  // no thread to be had: the resolver's own time-outs bound it
  }
  MutexLock lock(lookup->mu);
  if (!lookup->finished.wait_until(lookup->mu, d.at, [&]() REQUIRES(lookup->mu) { return lookup->done; }))
    throw std::runtime_error(prefix + "cannot resolve the host name: no answer from the resolver within the bound of " +
                             seconds_text(d.bound));
  if (lookup->rc != 0) throw std::runtime_error(prefix + "cannot resolve the host name: " + gai_strerror(lookup->rc));
  if (lookup->addresses.empty()) throw std::runtime_error(prefix + "cannot resolve the host name: no address");
  return lookup->addresses;
}

// "Cannot connect to MySQL: HOST:3306: ".
std::string connect_prefix(const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  return "Cannot connect to MySQL: " + std::string(v6 ? "[" : "") + printable(host) + (v6 ? "]" : "") + ":" +
         std::to_string(MYSQL_SERVER_PORT) + ": ";
}

// A connection with the session's settings, autocommit on, and the
// session's max_allowed_packet in `max_packet`, all by `d`. Throws
// std::runtime_error with the client's text. Each address of the host is
// tried in turn while the TCP connection is refused or unreachable.
mysql_ptr open_session(const std::string& host, const std::string& user, const std::string& password,
                       const std::string& database, bool probe, Deadline& d, unsigned long& max_packet) {
  const std::vector<std::string> addresses = addresses_of(host, d, connect_prefix(host));
  for (std::size_t i = 0;; ++i) {
    mysql_ptr conn(mysql_init(nullptr));
    if (!conn) throw std::runtime_error("mysql: out of memory");
    MYSQL* m = conn.get();
    const unsigned connect_timeout = CONNECT_TIMEOUT_S, io_timeout = IO_TIMEOUT_S;
    const my_bool no = 0;
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    // Every call on the connection runs on the non-blocking API, waited for
    // here under one deadline (await_ready).
    if (mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0)) throw std::runtime_error("mysql: out of memory");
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
    MYSQL* connected = nullptr;
    const std::string& address = addresses[i];
    run_until(
        m, d,
        [&] {
          return mysql_real_connect_start(&connected, m, address.c_str(), user.c_str(), password.c_str(),
                                          database.c_str(), MYSQL_SERVER_PORT, nullptr, 0);
        },
        [&](int ready) { return mysql_real_connect_cont(&connected, m, ready); });
    if (!connected) {
      const unsigned code = mysql_errno(m);
      if (!d.cut && i + 1 < addresses.size() && (code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR)) continue;
      throw std::runtime_error(connect_error(m, host, probe, d));
    }
    // The client library opens its socket without close-on-exec.
    if (const my_socket fd = mysql_get_socket(m); fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    my_bool failed = 0;
    run_until(
        m, d, [&] { return mysql_autocommit_start(&failed, m, 1); },
        [&](int ready) { return mysql_autocommit_cont(&failed, m, ready); });
    if (failed) throw std::runtime_error(connect_error(m, host, false, d));
    max_packet = read_max_packet(m, d);
    if (d.cut) throw std::runtime_error(connect_error(m, host, false, d));
    return conn;
  }
}

}  // namespace

MysqlStore::MysqlStore(const ServiceConfig& config, std::shared_ptr<spdlog::logger> logger, HoldObserver on_hold)
    : privileged_(is_privileged(config.mysql_user)),
      host_(config.mysql_host),
      user_(config.mysql_user),
      password_(config.mysql_password),
      database_(config.mysql_database),
      logger_(std::move(logger)),
      secrets_(Secrets().add(config.mysql_password)),
      on_hold_(std::move(on_hold)) {
  // A server that asked for the password in clear text may quote it.
  try {
    Deadline d{Clock::now() + OPEN_BOUND, OPEN_BOUND};
    TimedMutexLock lock(mu_);
    conn_ = open_session(host_, user_, password_, database_, true, d, max_packet_);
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

bool MysqlStore::is_write_refused(unsigned error_code) {
  switch (error_code) {
    case ER_OPTION_PREVENTS_STATEMENT:              // 1290: --read-only, --super-read-only
    case ER_READ_ONLY_MODE:                         // 1836: the server runs in read-only mode
    case ER_INNODB_READ_ONLY:                       // 1874: InnoDB started read-only
    case ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION:  // 1792: the server's transactions are read-only
    case ER_UNKNOWN_COM_ERROR:                      // 1047: "WSREP has not yet prepared node for application use"
      return true;
    default: return false;
  }
}

std::string MysqlStore::note_error(unsigned error_code, std::string error, bool cut) const {
  if (cut) {
    error = "no answer from MySQL within the step's bound of " + seconds_text(STEP_BOUND) + " (" + error +
            "); the connection is closed, and re-opened by a later request";
    drop_connection(error);
  } else if (is_write_refused(error_code)) {
    refused_because_ = std::to_string(error_code) + ": " + error;
    refused_at_ = Clock::now();
    writable_.store(false, std::memory_order_relaxed);
    logger_->warn(
        "MySQL refuses writes on this connection ({}): closed it; the next request re-opens it through the "
        "current route, at most once per {}",
        printable(secrets_.mask(refused_because_)), seconds_text(REFUSED_REOPEN_INTERVAL));
    drop_connection("closed because the server refused writes (" + refused_because_ + ")", false);
    error += " (the server refuses writes: the connection is closed, and re-opened through the current route)";
  } else if (is_connection_lost(error_code)) {
    drop_connection(error);
  }
  return error;
}

void MysqlStore::drop_connection(std::string why, bool broken) const {
  lost_because_ = std::move(why);
  stmt_.reset();
  conn_.reset();
  if (broken) usable_.store(false, std::memory_order_relaxed);
}

StepResult MysqlStore::reopen(Clock::time_point deadline) const {
  try {
    Deadline d{deadline, STEP_BOUND};
    conn_ = open_session(host_, user_, password_, database_, false, d, max_packet_);
  } catch (const std::exception& e) {
    reopen_fault_ = e.what();
    reopen_failed_at_ = Clock::now();
    return StepResult::failed(reopen_fault_);
  }
  usable_.store(true, std::memory_order_relaxed);
  logger_->warn("Re-opened the MySQL connection, which was lost: {}", printable(secrets_.mask(lost_because_)));
  return StepResult::ok();
}

StepResult MysqlStore::insert(std::string_view name) const {
  const auto arrived = Clock::now();
  Deadline d{arrived + STEP_BOUND, STEP_BOUND};
  // The wait for the turn is part of the step's bound: a request queued
  // behind a server that stopped answering gives up with the step.
  if (!mu_.try_lock_until(d.at))
    return StepResult::failed("the connection was in use by other requests for the whole bound of " +
                              seconds_text(STEP_BOUND) + "; not sent");
  const auto taken = Clock::now();
  StepResult result = StepResult::ok();  // replaced under the lock below
  {
    TimedMutexLock lock(mu_, std::adopt_lock);
    result = insert_held(name, arrived, d.at);
  }
  if (on_hold_) on_hold_(Clock::now() - taken);
  return result;
}

StepResult MysqlStore::insert_held(std::string_view name, Clock::time_point arrived, Clock::time_point deadline) const {
  Deadline d{deadline, STEP_BOUND};
  if (conn_ && closed_by_server(conn_.get())) {
    // Found before anything is sent: re-opened for this request.
    drop_connection("the server closed it while it was idle");
  }
  if (!conn_) {
    // Requests queued behind an attempt that failed (an unreachable host
    // takes the whole bound) fail with its text rather than each spend
    // their bound again in turn.
    if (reopen_failed_at_ > arrived)
      return StepResult::failed(reopen_fault_ + " (the re-open tried while this request waited)");
    if (refused_at_ && arrived < *refused_at_ + REFUSED_REOPEN_INTERVAL)
      return StepResult::failed(
          "not sent: the server refused writes " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(arrived - *refused_at_).count()) +
          " ms ago (" + refused_because_ +
          "); the connection is re-opened through the current route at most once per " +
          seconds_text(REFUSED_REOPEN_INTERVAL));
  }
  if (const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d.at - Clock::now());
      left < LEAST_LEFT_TO_START)
    return StepResult::failed("not sent: the wait for the connection left " +
                              std::to_string(std::max<long long>(left.count(), 0)) + " ms of the step's bound of " +
                              seconds_text(STEP_BOUND) + ", less than the " +
                              std::to_string(LEAST_LEFT_TO_START.count()) + " ms a request starts with");
  if (!conn_) {
    if (StepResult r = reopen(d.at); r.failed()) return r;
  }
  if (max_packet_ != 0 && name.size() > max_packet_ - std::min(max_packet_, EXECUTE_OVERHEAD))
    return StepResult::failed("a name of " + std::to_string(name.size()) +
                              " bytes does not fit the server's max_allowed_packet (" + std::to_string(max_packet_) +
                              " bytes); not sent, so that the server keeps the connection");
  MYSQL* m = conn_.get();
  // Prepared once and kept: preparing for every request cost two more
  // round trips on the one connection, with the lock held.
  if (!stmt_) {
    stmt_ptr stmt(mysql_stmt_init(m));
    if (!stmt) return StepResult::failed(note_error(mysql_errno(m), mysql_error(m), false));
    int failed = 0;
    run_until(
        m, d, [&] { return mysql_stmt_prepare_start(&failed, stmt.get(), INSERT_SQL.data(), INSERT_SQL.size()); },
        [&](int ready) { return mysql_stmt_prepare_cont(&failed, stmt.get(), ready); });
    if (failed) {
      std::string error = mysql_stmt_error(stmt.get());
      const unsigned code = mysql_stmt_errno(stmt.get());
      stmt.reset();  // before the connection it belongs to
      return StepResult::failed(note_error(code, std::move(error), d.cut));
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
  MYSQL_STMT* stmt = stmt_.get();
  int failed = mysql_stmt_bind_param(stmt, &param) != 0 ? 1 : 0;
  if (!failed)
    run_until(
        m, d, [&] { return mysql_stmt_execute_start(&failed, stmt); },
        [&](int ready) { return mysql_stmt_execute_cont(&failed, stmt, ready); });
  if (failed) {
    std::string error = mysql_stmt_error(stmt_.get());
    const unsigned code = mysql_stmt_errno(stmt_.get());
    // After a failure the statement is prepared afresh next time, in case
    // the server no longer knows it.
    stmt_.reset();
    return StepResult::failed(note_error(code, std::move(error), d.cut));
  }
  // Even a strict session stores some names altered with only a note (excess
  // trailing spaces cut, for one): any diagnostic fails the step, since the
  // row may not hold the name exactly.
  if (mysql_stmt_warning_count(stmt_.get()) > 0) {
    std::string text = "the row was stored with a warning: " + diagnostics(m, d);
    if (d.cut) return StepResult::failed(note_error(0, std::move(text), true));
    return StepResult::failed(std::move(text));
  }
  if (!committed_by_statement(m)) {
    my_bool commit_failed = 0;
    run_until(
        m, d, [&] { return mysql_commit_start(&commit_failed, m); },
        [&](int ready) { return mysql_commit_cont(&commit_failed, m, ready); });
    if (commit_failed) return StepResult::failed(note_error(mysql_errno(m), mysql_error(m), d.cut));
  }
  refused_at_.reset();
  writable_.store(true, std::memory_order_relaxed);
  return StepResult::ok();
}

StepResult MysqlStore::write(std::string_view name) const {
  if (StepResult r = insert(name); r.failed()) return StepResult::failed(secrets_.mask(r.error()));
  if (!privileged_) return StepResult::ok();
  logger_->warn("You are using root user to connect to MySQL");
  return StepResult::ok(/*member=*/false);
}

}  // namespace unicorn
