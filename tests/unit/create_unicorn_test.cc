#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <stdexcept>

#include "recording/create_unicorn.h"

namespace {

using unicorn::StepError;
using unicorn::StoreSteps;
using unicorn::Unicorn;

struct FanOutTest : ::testing::Test {
  FanOutTest() : logger("test", std::make_shared<spdlog::sinks::ostream_sink_st>(log)) {
    logger.set_pattern("%l %v");
  }

  // Steps that record their calls; step `fail_at` fails (0-based, 4 = none).
  StoreSteps steps(int fail_at) {
    auto make = [this, fail_at](int index, const char* store) {
      return [this, index, store, fail_at](std::string_view name) -> StepError {
        calls.push_back(std::string(store) + ":" + std::string(name));
        if (index == fail_at) return std::string(store) + " down";
        return std::nullopt;
      };
    };
    return StoreSteps{make(0, "mysql"), make(1, "mongodb"), make(2, "s3"), make(3, "dynamodb")};
  }

  std::ostringstream log;
  spdlog::logger logger;
  std::vector<std::string> calls;
};

TEST_F(FanOutTest, OneFailedStepCostsOnlyItsMember) {
  static const char* const lines[] = {
      "error Failed to insert to mysql: mysql down\n", "error Failed to insert to mongodb: mongodb down\n",
      "error Failed to upload to S3: s3 down\n", "error Failed to insert to dynamodb: dynamodb down\n", ""};
  for (int n = 0; n <= 4; ++n) {
    SCOPED_TRACE(n);
    calls.clear();
    log.str("");
    auto r = unicorn::create_unicorn(Unicorn{"x"}, steps(n), logger);
    EXPECT_EQ(r.mysql, n != 0);
    EXPECT_EQ(r.mongodb, n != 1);
    EXPECT_EQ(r.s3, n != 2);
    EXPECT_EQ(r.dynamodb, n != 3);
    EXPECT_EQ(calls, (std::vector<std::string>{"mysql:x", "mongodb:x", "s3:x", "dynamodb:x"}));
    EXPECT_EQ(log.str(), lines[n]);
  }
}

TEST_F(FanOutTest, AllFailInOrderAndThrowsAreContained) {
  auto fail = [](std::string_view) -> StepError { return "down"; };
  auto throws = [](std::string_view) -> StepError { throw std::runtime_error("boom"); };
  auto r = unicorn::create_unicorn(Unicorn{""}, StoreSteps{fail, throws, fail, {}}, logger);
  EXPECT_FALSE(r.mysql || r.mongodb || r.s3 || r.dynamodb);
  EXPECT_EQ(log.str(),
            "error Failed to insert to mysql: down\n"
            "error Failed to insert to mongodb: boom\n"
            "error Failed to upload to S3: down\n"
            "error Failed to insert to dynamodb: store not configured\n");
}

TEST_F(FanOutTest, StepMayClearItsOwnMemberWithoutAnErrorLine) {
  auto ok = [](std::string_view) -> StepError { return std::nullopt; };
  auto clears = [](std::string_view) -> unicorn::StepResult { return {std::nullopt, false}; };
  auto r = unicorn::create_unicorn(Unicorn{"x"}, StoreSteps{clears, ok, ok, ok}, logger);
  EXPECT_FALSE(r.mysql);
  EXPECT_TRUE(r.mongodb && r.s3 && r.dynamodb);
  EXPECT_EQ(log.str(), "");
}

TEST_F(FanOutTest, ControlCharactersInErrorTextCannotSplitTheLine) {
  auto evil = [](std::string_view) -> StepError { return "Duplicate 'a\nerror forged'"; };
  auto ok = [](std::string_view) -> StepError { return std::nullopt; };
  unicorn::create_unicorn(Unicorn{"x"}, StoreSteps{evil, ok, ok, ok}, logger);
  EXPECT_EQ(log.str(), "error Failed to insert to mysql: Duplicate 'a\\nerror forged'\n");
}

}  // namespace
