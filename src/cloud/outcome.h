#pragma once
// A value or the text of the error that prevented it. Errors on the request
// path travel as text; nothing on that path throws.
//
// In this library a value or an error is Outcome<T>; an error text or
// nothing (a call that has no value to give) is std::optional<std::string>,
// std::nullopt on success.

#include <string>
#include <utility>
#include <variant>

namespace cloud {

struct ErrorText {
  std::string text;
};

template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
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

inline ErrorText error_text(std::string text) { return ErrorText{std::move(text)}; }

}  // namespace cloud
