#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/json.hpp>

#include <sstream>
#include <stdexcept>

#include "http/app.h"
#include "http/openapi.h"
#include "metrics/service_metrics.h"
#include "recording/create_unicorn.h"
#include "util/log_text.h"

namespace {

using unicorn::StepResult;
using unicorn::StoreStepFn;
using unicorn::StoreTable;
using unicorn::Unicorn;

// The service's four stores with the given steps.
StoreTable four(StoreStepFn mysql, StoreStepFn mongodb, StoreStepFn s3, StoreStepFn dynamodb) {
  // Each prefix ends in a colon and a space because the step's error text follows it directly in
  // the log line.
  return {{"mysql", "Failed to insert to mysql: ", std::move(mysql)},
          {"mongodb", "Failed to insert to mongodb: ", std::move(mongodb)},
          {"s3", "Failed to upload to S3: ", std::move(s3)},
          {"dynamodb", "Failed to insert to dynamodb: ", std::move(dynamodb)}};
}

struct FanOutTest : ::testing::Test {
  // The pattern prints only level and message, with no time, so whole log lines can be compared
  // exactly.
  FanOutTest() : logger("test", std::make_shared<spdlog::sinks::ostream_sink_st>(log)) { logger.set_pattern("%l %v"); }

  // Steps that record their calls; step `fail_at` fails (0-based, 4 = none).
  StoreTable steps(int fail_at) {
    auto make = [this, fail_at](int index, const char* store) {
      return [this, index, store, fail_at](std::string_view name) -> StepResult {
        calls.push_back(std::string(store) + ":" + std::string(name));
        if (index == fail_at) return StepResult::failed(std::string(store) + " down");
        return StepResult::ok();
      };
    };
    return four(make(0, "mysql"), make(1, "mongodb"), make(2, "s3"), make(3, "dynamodb"));
  }

  // Must stay declared before logger: members are built in declaration order and destroyed in
  // reverse, and logger's sink keeps a reference to this stream.
  std::ostringstream log;
  spdlog::logger logger;
  std::vector<std::string> calls;
};

TEST_F(FanOutTest, OneFailedStepCostsOnlyItsMember) {
  // Indexed by the failing step. The fifth entry is empty because with n = 4 no step fails and
  // nothing may be logged.
  static const char* const lines[] = {
      "error Failed to insert to mysql: mysql down\n", "error Failed to insert to mongodb: mongodb down\n",
      "error Failed to upload to S3: s3 down\n", "error Failed to insert to dynamodb: dynamodb down\n", ""};
  for (int n = 0; n <= 4; ++n) {
    SCOPED_TRACE(n);
    // The fixture lives through the whole loop, so what the previous round recorded has to be
    // cleared.
    calls.clear();
    log.str("");
    auto r = unicorn::create_unicorn(Unicorn{"x"}, steps(n), logger);
    // Fatal on a mismatch, since the lines below index up to r[3]. For n = 2 they expect true,
    // true, false, true.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], n != 0);
    EXPECT_EQ(r[1], n != 1);
    EXPECT_EQ(r[2], n != 2);
    EXPECT_EQ(r[3], n != 3);
    EXPECT_EQ(calls, (std::vector<std::string>{"mysql:x", "mongodb:x", "s3:x", "dynamodb:x"}));
    EXPECT_EQ(log.str(), lines[n]);
  }
}

TEST_F(FanOutTest, AllFailInOrderAndThrowsAreContained) {
  auto fail = [](std::string_view) -> StepResult { return StepResult::failed("down"); };
  auto throws = [](std::string_view) -> StepResult { throw std::runtime_error("boom"); };
  auto r = unicorn::create_unicorn(Unicorn{""}, four(fail, throws, fail, {}), logger);
  EXPECT_EQ(r, unicorn::UnicornResult(4, false));
  EXPECT_EQ(log.str(),
            "error Failed to insert to mysql: down\n"
            "error Failed to insert to mongodb: boom\n"
            "error Failed to upload to S3: down\n"
            "error Failed to insert to dynamodb: store not configured\n");
}

TEST_F(FanOutTest, StepMayClearItsOwnMemberWithoutAnErrorLine) {
  auto ok = [](std::string_view) -> StepResult { return StepResult::ok(); };
  auto clears = [](std::string_view) -> StepResult { return StepResult::ok(/*member=*/false); };
  auto r = unicorn::create_unicorn(Unicorn{"x"}, four(clears, ok, ok, ok), logger);
  EXPECT_EQ(r, (unicorn::UnicornResult{false, true, true, true}));
  EXPECT_EQ(log.str(), "");
}

TEST_F(FanOutTest, ControlCharactersInErrorTextCannotSplitTheLine) {
  auto evil = [](std::string_view) -> StepResult { return StepResult::failed("Duplicate 'a\nerror forged'"); };
  auto ok = [](std::string_view) -> StepResult { return StepResult::ok(); };
  unicorn::create_unicorn(Unicorn{"x"}, four(evil, ok, ok, ok), logger);
  EXPECT_EQ(log.str(), "error Failed to insert to mysql: Duplicate 'a\\nerror forged'\n");
}

// A step that quotes a whole name (a megabyte of bytes that each escape to
// four) still makes one bounded line, whose cut is marked.
TEST_F(FanOutTest, ErrorLinesAreBoundedWhateverTheStepQuotes) {
  static const struct {
    const char* name;
    std::string error;
    std::size_t kept;  // bytes of the error before the marker
  } cases[] = {
      {"short", "staging file x.txt is in use", 0},
      {"a text cut where it entered", std::string(1024, 'm') + " ... (cut: 900000 bytes in all)", 0},
      {"a megabyte of 0x9b bytes", "staging file " + std::string(1 << 20, '\x9b') + ".txt is in use",
       unicorn::MAX_ERROR_TEXT},
  };
  auto ok = [](std::string_view) -> StepResult { return StepResult::ok(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.str("");
    unicorn::create_unicorn(Unicorn{"x"},
                            four([&](std::string_view) { return StepResult::failed(c.error); }, ok, ok, ok), logger);
    const std::string line = log.str();
    EXPECT_LE(line.size(), 4 * unicorn::MAX_ERROR_TEXT + 100);
    if (c.kept == 0) {
      EXPECT_EQ(line, "error Failed to insert to mysql: " + unicorn::printable(c.error) + "\n");
    } else {
      EXPECT_TRUE(line.ends_with(" ... (cut: " + std::to_string(c.error.size()) + " bytes in all)\n")) << line.size();
    }
  }
}

// The table is the one place that names a store: with a fifth entry, the
// steps run in the table's order, each failure line has its entry's prefix,
// and the answer, its schema and the metrics' labels list the five in order.
TEST_F(FanOutTest, AFifthStoreIsOneTableEntry) {
  static const struct {
    const char* member;
    const char* prefix;
    bool fails;
  } rows[] = {
      {"mysql", "Failed to insert to mysql: ", false}, {"mongodb", "Failed to insert to mongodb: ", true},
      {"s3", "Failed to upload to S3: ", false},       {"dynamodb", "Failed to insert to dynamodb: ", false},
      {"archive_2", "Failed to archive: ", true},
  };
  unicorn::metrics::ServiceMetrics metrics("1");
  StoreTable stores;
  for (const auto& row : rows) {
    StoreStepFn step = [this, &row](std::string_view name) -> StepResult {
      calls.push_back(std::string(row.member) + ":" + std::string(name));
      if (row.fails) return StepResult::failed(std::string(row.member) + " down");
      return StepResult::ok();
    };
    stores.push_back({row.member, row.prefix, metrics.instrument(row.member, std::move(step))});
  }
  const auto app = unicorn::http::make_app(
      unicorn::store_members(stores), [&](const Unicorn& u) { return unicorn::create_unicorn(u, stores, logger); });

  const auto answer = app.dispatch({boost::beast::http::verb::post, "/unicorn", {}, R"({"name":"x"})", true});
  EXPECT_EQ(answer.body, R"({"mysql":true,"mongodb":false,"s3":true,"dynamodb":true,"archive_2":false})");
  EXPECT_EQ(calls, (std::vector<std::string>{"mysql:x", "mongodb:x", "s3:x", "dynamodb:x", "archive_2:x"}));
  EXPECT_EQ(log.str(), "error Failed to insert to mongodb: mongodb down\nerror Failed to archive: archive_2 down\n");

  const auto doc = boost::json::parse(unicorn::http::openapi_json(unicorn::store_members(stores)));
  const auto& schema = doc.at_pointer("/components/schemas/UnicornResult").as_object();
  std::vector<std::string> listed, required, labelled;
  for (const auto& kv : schema.at("properties").as_object()) listed.emplace_back(kv.key());
  for (const auto& v : schema.at("required").as_array()) required.emplace_back(v.as_string());
  const std::string text = metrics.render();
  for (const auto& row : rows) {
    const std::string series = std::string("unicorn_store_steps_total{outcome=\"") + (row.fails ? "failed" : "ok") +
                               "\",store=\"" + row.member + "\"} 1\n";
    if (text.find(series) != std::string::npos) labelled.emplace_back(row.member);
  }
  EXPECT_EQ(listed, unicorn::store_members(stores));
  EXPECT_EQ(required, unicorn::store_members(stores));
  EXPECT_EQ(labelled, unicorn::store_members(stores)) << text;
}

// A member is written into the answer as it is: one that would need
// escaping, or a second of the same name, stops start-up.
TEST(StoreTable, MembersMustBePlainAndDistinct) {
  const auto recorder = [](const Unicorn&) { return unicorn::UnicornResult{}; };
  // The string with the NUL is given its length, 3, because a plain literal would end at the NUL
  // and arrive as the acceptable name "a".
  for (const std::vector<std::string>& members : std::vector<std::vector<std::string>>{
           {""}, {"s3", "s3"}, {"my\"sql"}, {"MySQL"}, {"a b"}, {"mongo-db"}, {std::string("a\0b", 3)}}) {
    SCOPED_TRACE(members.back());
    EXPECT_THROW(unicorn::http::make_app(members, recorder), std::invalid_argument);
  }
  // No members at all is accepted, and so are digits and underscores inside a name.
  EXPECT_NO_THROW(unicorn::http::make_app({}, recorder));
  EXPECT_NO_THROW(unicorn::http::make_app({"mysql", "s3_2"}, recorder));
}

// A member the result has no entry for is answered false, never true.
TEST(StoreTable, AnswerHasEveryMemberOnce) {
  const std::vector<std::string> members{"mysql", "mongodb", "s3"};
  // The member list decides the answer's length. With {true}, mongodb and s3 lie past the end of
  // the result and come out false; with four values, the fourth has no member and is dropped.
  static const struct {
    unicorn::UnicornResult result;
    const char* answer;
  } cases[] = {
      {{true, false, true}, R"({"mysql":true,"mongodb":false,"s3":true})"},
      {{true}, R"({"mysql":true,"mongodb":false,"s3":false})"},
      {{}, R"({"mysql":false,"mongodb":false,"s3":false})"},
      {{true, true, true, true}, R"({"mysql":true,"mongodb":true,"s3":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicorn::http::encode_result(members, c.result), c.answer);
  EXPECT_EQ(unicorn::http::encode_result({}, {}), "{}");
}

}  // namespace
