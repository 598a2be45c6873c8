// The MySQL step's decision that a connection is gone, or points at a server
// that takes no writes (and is to be re-opened by the next request), from an
// error code alone; the step itself runs against
// real servers in tests/blackbox/test_mysql.py.

#include <gtest/gtest.h>

#include "stores/mysql_store.h"

namespace {

TEST(MysqlStore, ErrorsThatEndTheConnection) {
  static const struct {
    const char* name;
    unsigned code;
    bool lost;
  } cases[] = {
      {"server has gone away", 2006, true},
      {"lost connection during query", 2013, true},
      {"commands out of sync", 2014, true},
      {"lost connection, extended", 2055, true},
      {"connection killed", 1927, true},
      {"server shutdown in progress", 1053, true},
      {"packet too large", 1153, true},
      {"net read error", 1158, true},
      {"net read interrupted", 1159, true},
      {"net write error", 1160, true},
      {"net write interrupted", 1161, true},
      {"client interaction timeout (MySQL 8)", 4031, true},
      // The statement failed; the connection is fine.
      {"no error", 0, false},
      {"duplicate key", 1062, false},
      {"no such table", 1146, false},
      {"data too long", 1406, false},
      {"incorrect string value", 1366, false},
      {"column cannot be null", 1048, false},
      {"read-only transaction", 1792, false},
      {"max_statement_time exceeded", 1969, false},
      {"lock wait timeout", 1205, false},
      {"deadlock", 1213, false},
      {"access denied", 1142, false},
      {"cannot connect (a failed re-open, not a live connection)", 2002, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicorn::MysqlStore::is_connection_lost(c.code), c.lost);
  }
}

TEST(MysqlStore, ErrorsThatSayTheServerTakesNoWrites) {
  static const struct {
    const char* name;
    unsigned code;
    bool refused;
  } cases[] = {
      {"--read-only, --super-read-only", 1290, true},
      {"read-only mode", 1836, true},
      {"InnoDB read-only", 1874, true},
      {"read-only transaction characteristic", 1792, true},
      {"cluster node outside the primary component (WSREP not ready)", 1047, true},
      // The same server takes the next write.
      {"no error", 0, false},
      {"lock wait timeout", 1205, false},
      {"deadlock (a cluster's certification failure too)", 1213, false},
      {"duplicate key", 1062, false},
      {"table opened read-only (the table's, not the server's)", 1036, false},
      {"conflicting read lock (FLUSH TABLES WITH READ LOCK)", 1223, false},
      {"server has gone away (lost, not refusing)", 2006, false},
      {"connection killed", 1927, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicorn::MysqlStore::is_write_refused(c.code), c.refused);
    // Never both: a refusal comes from a live connection.
    if (c.refused) {
      EXPECT_FALSE(unicorn::MysqlStore::is_connection_lost(c.code));
    }
  }
}

}  // namespace
