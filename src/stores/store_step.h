#pragma once
// The contract every store step follows: what one step returns, and the
// shape of a step (UnicornResult is in create_unicorn.h).
//
// On the request path a store step, and every call it makes that can fail,
// answers a StepResult; a step turns the cloud library's Outcome
// (cloud/outcome.h) into one. Start-up (the stores' constructors, the
// configuration) throws instead; a step never does.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace unicorn {

// What one store step, or a call it makes, returns: completed, with its
// member of the answer (a completed step may still clear it: the MySQL step
// does so for a privileged account), or failed with the error's text as the
// client, the file system or the encoder reported it (its member false).
// Made only by the factories; a dropped result is a compiler warning
// (-Wunused-result), an error in a -DUNICORN_WERROR=ON build.
class [[nodiscard]] StepResult {
 public:
  // Completed; `member` is the step's member of the answer.
  [[nodiscard]] static StepResult ok(bool member = true) { return {std::nullopt, member, false}; }
  // Failed with `text`.
  [[nodiscard]] static StepResult failed(std::string text) { return {std::move(text), false, false}; }
  // Failed because the name is one the store cannot take (the step asked no
  // store): the client's doing, not the store's; counted apart in the metrics.
  [[nodiscard]] static StepResult refusing_name(std::string text) { return {std::move(text), false, true}; }

  bool failed() const { return error_.has_value(); }
  // The error's text. Precondition: failed().
  const std::string& error() const { return *error_; }
  // The step's member of the answer: false when it failed or cleared it.
  bool member() const { return member_; }
  // Failed by refusing_name().
  bool refused_name() const { return refused_name_; }

  // Equal in everything: error text, member and refusal.
  friend bool operator==(const StepResult&, const StepResult&) = default;

 private:
  StepResult(std::optional<std::string> error, bool member, bool refused_name)
      : error_(std::move(error)), member_(member), refused_name_(refused_name) {}

  std::optional<std::string> error_;
  bool member_;
  bool refused_name_;
};

// Writes `result` as the factory call that makes it (StepResult::failed("...")
// with the text escaped by printable()): GoogleTest's printer for it.
void PrintTo(const StepResult& result, std::ostream* os);

// A store step takes the name. It must not throw; the fan-out still catches
// anything that escapes and treats it as a failure.
using StoreStepFn = std::function<StepResult(std::string_view name)>;

}  // namespace unicorn
