#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stores/store_step.h"

namespace {

using unicorn::StepResult;

// Each factory, what it reads back as, and how a failed expectation prints
// it (the text escaped, so a line break cannot hide in the output).
TEST(StepResult, FactoriesAndTheirPrintedForm) {
  static const struct {
    const char* name;
    StepResult result;
    bool failed;
    const char* error;  // nullptr: none
    bool member;
    bool refused_name;
    const char* printed;
  } cases[] = {
      {"completed", StepResult::ok(), false, nullptr, true, false, "StepResult::ok()"},
      {"completed, member cleared", StepResult::ok(/*member=*/false), false, nullptr, false, false,
       "StepResult::ok(/*member=*/false)"},
      {"failed", StepResult::failed("Duplicate entry 'x'\nerror forged"), true, "Duplicate entry 'x'\nerror forged",
       false, false, "StepResult::failed(\"Duplicate entry 'x'\\nerror forged\")"},
      {"failed with no text", StepResult::failed(""), true, "", false, false, "StepResult::failed(\"\")"},
      {"refused name", StepResult::refusing_name("it contains '/'"), true, "it contains '/'", false, true,
       "StepResult::refusing_name(\"it contains '/'\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.failed(), c.failed);
    if (c.error) {
      EXPECT_EQ(c.result.error(), c.error);
    }
    EXPECT_EQ(c.result.member(), c.member);
    EXPECT_EQ(c.result.refused_name(), c.refused_name);
    EXPECT_EQ(testing::PrintToString(c.result), c.printed);
  }
}

// Two results are equal only when error text, member and refusal all are.
TEST(StepResult, EqualityComparesEverything) {
  const std::vector<StepResult> distinct = {
      StepResult::ok(),           StepResult::ok(/*member=*/false),  StepResult::failed("down"),
      StepResult::failed("Down"), StepResult::refusing_name("down"), StepResult::failed(""),
  };
  for (std::size_t i = 0; i < distinct.size(); ++i)
    for (std::size_t j = 0; j < distinct.size(); ++j)
      EXPECT_EQ(distinct[i] == distinct[j], i == j)
          << testing::PrintToString(distinct[i]) << " and " << testing::PrintToString(distinct[j]);
}

}  // namespace
