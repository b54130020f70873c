#pragma once
// The general error value: a kind that callers branch on, a sentence a person can read, and the
// operating system's error number when a system call failed. Texts are for people and peers;
// control flow looks at the kind only.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

enum class ErrorKind : std::uint8_t {
  Failed,        // nothing more specific is known
  Invalid,       // the input does not read as it must
  NotFound,      // what was named is not there
  Refused,       // the other side said no
  Unavailable,   // the peer, process or resource cannot be reached now; trying later may work
  Capacity,      // out of room: memory, cache cells, slots, a queue
  TooLarge,      // the request alone is over a limit
  TimedOut,      // the time limit passed first
  Cancelled,     // stopped on request
  NotBuilt,      // this program has no such piece yet
  Io,            // a system call failed (`os_error` holds its number)
  Corrupt,       // stored or received data fails its own checks
  Lost,          // state that was held is gone (a cache, a conversation) and must be made again
  Forbidden,     // the caller lacks the right (an admin's, a developer's)
  Precondition,  // the state is not as the operation needs: no key here, someone to confirm, a busy
                 // log
  Pending,       // held until someone approves it: neither done nor refused
};

std::string_view kind_name(ErrorKind kind);
// The kind that `kind_name` calls `name`; none for a name of no kind.
std::optional<ErrorKind> kind_named(std::string_view name);

struct Error {
  ErrorKind kind = ErrorKind::Failed;
  std::string message;
  int os_error = 0;  // errno of the failed system call, 0 otherwise

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::Failed)
      : kind(k), message(std::move(msg)) {}
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
  const std::string& what() const { return message; }
  bool is(ErrorKind k) const { return kind == k; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
// A failed system call: kind Io, with its error number kept for callers that show the system's
// text.
inline std::unexpected<Error> fail_os(std::string message, int os_error) {
  Error e(ErrorKind::Io, std::move(message));
  e.os_error = os_error;
  return std::unexpected<Error>(std::move(e));
}

}  // namespace tavrin
