#pragma once
// How this library says a call failed. On the request path every call
// answers an Outcome and nothing throws:
//   Outcome<T>     a value, or the text of the error that prevented it;
//   Outcome<void>  nothing (done), or the error's text: a call with no value to give.
// A failure is made only by error_text(), a done Outcome<void> only by
// Outcome<void>::done(); a dropped Outcome is a compiler warning
// (-Wunused-result), an error in a -DUNICORN_WERROR=ON build.
// Start-up (resolving the configuration, building a client) throws instead.
// A std::optional<std::string> in this library is a text that may be absent,
// never an error.
//
// The service above has its own (stores/store_step.h).

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace unicorn::cloud {

// A failure on its way into an Outcome: what error_text() makes.
struct [[nodiscard]] ErrorText {
  std::string text;
};

template <class T>
class [[nodiscard]] Outcome {
 public:
  // Succeeded with `value` (`return value;`).
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Failed (`return error_text("...");`).
  Outcome(ErrorText error) : v_(std::in_place_index<1>, std::move(error.text)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok().
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T* operator->() const { return &std::get<0>(v_); }

  // Precondition: !ok().
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

// Done, or failed with a text.
template <>
class [[nodiscard]] Outcome<void> {
 public:
  [[nodiscard]] static Outcome done() { return {}; }
  // Failed (`return error_text("...");`).
  Outcome(ErrorText error) : error_(std::move(error.text)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }

  // Precondition: !ok().
  const std::string& error() const { return *error_; }

 private:
  Outcome() = default;

  std::optional<std::string> error_;
};

[[nodiscard]] inline ErrorText error_text(std::string text) { return ErrorText{std::move(text)}; }

}  // namespace unicorn::cloud
