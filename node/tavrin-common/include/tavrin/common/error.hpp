#pragma once
// The general error value: a sentence a person can read, and an optional code for callers that
// branch on the kind. Layers with their own kinds of error define their own types beside this one.
#include <expected>
#include <string>
#include <utility>

namespace tavrin {

struct Error {
  int code = 0;
  std::string message;

  Error() = default;
  explicit Error(std::string msg, int c = 0) : code(c), message(std::move(msg)) {}
  const std::string& what() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
  return std::unexpected<Error>(Error(std::move(message), code));
}

}  // namespace tavrin
