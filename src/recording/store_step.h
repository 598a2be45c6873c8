#pragma once
// The contract every store step follows: what one step returns, and the
// shape of a step (UnicornResult is in create_unicorn.h).
//
// How the stores and the recording say a call failed, on the request path:
//   StepResult  what a step answers: its error, if any, and its member;
//   StepError   error text or nothing (std::nullopt: done), for the calls a step makes.
// A step turns the cloud library's Outcome (cloud/outcome.h) into these. Start-up (the
// stores' constructors, the configuration) throws instead; a step never does.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace unicorn {

// std::nullopt when the step completed, otherwise the error's text as the
// client, the file system or the encoder reported it.
using StepError = std::optional<std::string>;

// What one store step returns: its error, if any, and its member of the
// answer. A completed step may still clear its member (the MySQL step does
// so for a privileged account); a failed one always answers false.
struct StepResult {
  StepError error;
  bool member = true;
  // Failed because the name is one the store cannot take (the step asked no store): the
  // client's doing, not the store's; counted apart in the metrics.
  bool refused_name = false;

  // Completed, member true (also from std::nullopt); or failed with the text.
  StepResult() = default;
  StepResult(std::nullopt_t) {}
  StepResult(StepError e) : error(std::move(e)) {}
  StepResult(StepError e, bool m) : error(std::move(e)), member(m) {}
  StepResult(const char* text) : error(std::string(text)) {}
  StepResult(std::string text) : error(std::move(text)) {}

  static StepResult refusing_name(std::string text) {
    StepResult r(std::move(text));
    r.refused_name = true;
    return r;
  }

  bool failed() const { return error.has_value(); }
  // Compares the error alone: a completed step equals std::nullopt whatever
  // its member, a failed one equals its text.
  friend bool operator==(const StepResult& r, const StepError& e) { return r.error == e; }
};

// A store step takes the name. It must not throw; the fan-out still catches
// anything that escapes and treats it as a failure.
using StoreStepFn = std::function<StepResult(std::string_view name)>;

}  // namespace unicorn
