// The MySQL step's decision that a connection is gone (and is to be re-opened
// by the next request) from an error code alone; the step itself runs against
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

}  // namespace
