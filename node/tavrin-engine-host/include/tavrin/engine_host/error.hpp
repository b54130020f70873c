#pragma once
// What can go wrong between the node and an engine process: where it arose, what kind of failure
// it is (for callers that branch), and how it reads to a person.
#include <cstdint>
#include <expected>
#include <string>

#include "tavrin/common/error.hpp"
#include "tavrin/engine_protocol/protocol.hpp"

namespace tavrin::engine_host {

// The node's reading of a non-zero engine status; a number it does not know reads as Unknown.
using EngineStatus = engine_protocol::Status;

[[nodiscard]] EngineStatus status_from_raw(std::int16_t raw);
// "Capacity", or "Unknown(9)" for a status the node does not know.
[[nodiscard]] std::string status_name(EngineStatus status, std::int16_t raw);
// The kind of failure an engine status is: Capacity for Capacity and OutOfMemory, Invalid for
// InvalidArgument, NotBuilt for NotImplemented and Unsupported, Io for Io, else Failed.
[[nodiscard]] ErrorKind status_error_kind(EngineStatus status);

struct EngineError {
  // Where it arose: starting or talking to the process, the engine's own answer, or a breach of
  // the protocol (either side's).
  enum class Kind { Process, Engine, Protocol };
  Kind kind = Kind::Protocol;
  EngineStatus status = EngineStatus::Unknown;  // Engine errors only
  std::int16_t raw_status = 0;                  // Engine errors only
  std::string message;
  // What kind of failure it is. Engine errors take it from their status; a process that is gone
  // or cannot be reached is Unavailable, a broken answer Corrupt, an engine too old for what was
  // asked NotBuilt.
  ErrorKind error_kind = ErrorKind::Corrupt;
  int os_error = 0;  // errno of the failed system call, 0 otherwise

  static EngineError process(std::string message, ErrorKind what = ErrorKind::Unavailable,
                             int os_error = 0) {
    return {Kind::Process, EngineStatus::Unknown, 0, std::move(message), what, os_error};
  }
  // A failure of the platform (the region, the process) keeps its kind and system error.
  static EngineError process(const Error& e) { return process(e.message, e.kind, e.os_error); }
  static EngineError protocol(std::string message, ErrorKind what = ErrorKind::Corrupt) {
    return {Kind::Protocol, EngineStatus::Unknown, 0, std::move(message), what, 0};
  }
  static EngineError engine(std::int16_t raw, std::string message) {
    const EngineStatus status = status_from_raw(raw);
    return {Kind::Engine, status, raw, std::move(message), status_error_kind(status), 0};
  }
  static EngineError invalid(std::string message) {
    return engine(static_cast<std::int16_t>(EngineStatus::InvalidArgument), std::move(message));
  }
  static EngineError capacity(std::string message) {
    return engine(static_cast<std::int16_t>(EngineStatus::Capacity), std::move(message));
  }

  bool is(ErrorKind k) const { return error_kind == k; }
  // "engine process: ...", "engine: Capacity: ...", "engine protocol: ...".
  [[nodiscard]] std::string display() const;
  // The developer's text for logs: Engine { status: Capacity, message: "..." }, Protocol("..."),
  // or Io(Os { code: 2, message: "..." }) for a process failure (Io("...") with no system error).
  [[nodiscard]] std::string debug_text() const;
  // The general error: this one's kind, system error and display text.
  [[nodiscard]] Error to_error() const;
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

inline std::unexpected<EngineError> engine_fail(EngineError e) {
  return std::unexpected<EngineError>(std::move(e));
}

}  // namespace tavrin::engine_host
