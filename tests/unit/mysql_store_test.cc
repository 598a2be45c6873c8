// The MySQL step's reading of an error code: the connection is gone, the
// server takes no writes, or only the statement failed. What the step does
// with each kind runs against real servers in tests/blackbox/test_mysql.py
// (test_recording_comes_back_after_the_connection_is_lost,
// test_server_refusing_writes_is_left_for_the_current_route).

#include <gtest/gtest.h>

#include "stores/mysql_store.h"

namespace {

// What the service does after an error with that code.
enum class Kind {
  // The connection is closed at once (connection_usable() false) and the
  // next request re-opens it before its insert.
  lost,
  // The connection points at a server that is no longer the one to write
  // to: closed with a warning, writable() false until a commit, re-opened
  // through the current route at most once per REFUSED_REOPEN_INTERVAL.
  refused,
  // Only the statement failed: the member is false, the connection stays
  // open for the next request.
  ordinary,
};

TEST(MysqlStore, WhatAnErrorCodeSaysOfTheConnection) {
  static const struct {
    unsigned code;
    Kind kind;
    const char* why;
  } cases[] = {
      {2006, Kind::lost, "server has gone away: it closed the connection (wait_timeout, a restart)"},
      {2013, Kind::lost, "lost during a query: the answer will never come"},
      {2055, Kind::lost, "lost, with the system's error"},
      {2014, Kind::lost, "commands out of sync: the client no longer knows where the protocol stands"},
      {1927, Kind::lost, "connection killed (KILL CONNECTION)"},
      {1053, Kind::lost, "server shutdown in progress: it ends every connection"},
      {1153, Kind::lost, "packet too large: the server closes the connection after it"},
      {1158, Kind::lost, "network read error on the server's side: it closes the connection"},
      {1159, Kind::lost, "network read interrupted: the same"},
      {1160, Kind::lost, "network write error: the same"},
      {1161, Kind::lost, "network write interrupted: the same"},
      {4031, Kind::lost, "client interaction timeout: MySQL 8's word for wait_timeout"},

      {1290, Kind::refused, "--read-only or --super-read-only"},
      {1836, Kind::refused, "the server runs in read-only mode"},
      {1874, Kind::refused, "InnoDB started read-only"},
      {1792, Kind::refused, "the server's transactions are read-only"},
      {1047, Kind::refused, "WSREP not ready: a cluster node outside the primary component"},

      {0, Kind::ordinary, "no error"},
      {1062, Kind::ordinary, "duplicate key"},
      {1146, Kind::ordinary, "no such table"},
      {1406, Kind::ordinary, "data too long for the column"},
      {1366, Kind::ordinary, "incorrect string value"},
      {1048, Kind::ordinary, "column cannot be null"},
      {1969, Kind::ordinary, "max_statement_time exceeded: the statement's, not the connection's"},
      {1205, Kind::ordinary, "lock wait timeout: the same server takes the next write"},
      {1213, Kind::ordinary, "deadlock (a cluster's certification failure too): the same"},
      {1142, Kind::ordinary, "command denied to the account"},
      {1045, Kind::ordinary, "access denied"},
      {1036, Kind::ordinary, "table opened read-only: the table's, not the server's"},
      {1223, Kind::ordinary, "conflicting read lock (FLUSH TABLES WITH READ LOCK): it passes"},
      {2002, Kind::ordinary, "cannot connect: a failed re-open, not a live connection lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.why);
    EXPECT_EQ(unicorn::MysqlStore::is_connection_lost(c.code), c.kind == Kind::lost);
    EXPECT_EQ(unicorn::MysqlStore::is_write_refused(c.code), c.kind == Kind::refused);
  }
}

}  // namespace
