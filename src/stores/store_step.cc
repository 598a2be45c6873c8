#include "stores/store_step.h"

#include <ostream>

#include "util/log_text.h"

namespace unicorn {

void PrintTo(const StepResult& result, std::ostream* os) {
  if (!result.failed()) {
    *os << (result.member() ? "StepResult::ok()" : "StepResult::ok(/*member=*/false)");
    return;
  }
  *os << (result.refused_name() ? "StepResult::refusing_name(\"" : "StepResult::failed(\"") << printable(result.error())
      << "\")";
}

}  // namespace unicorn
