#pragma once
// What can go wrong between the node and an engine process, and how it reads to a person.
#include <cstdint>
#include <expected>
#include <string>

#include "tavrin/engine_protocol/protocol.hpp"

namespace tavrin::engine_host {

// The node's reading of a non-zero engine status; a number it does not know reads as Unknown.
using EngineStatus = engine_protocol::Status;

[[nodiscard]] EngineStatus status_from_raw(std::int16_t raw);
// "Capacity", or "Unknown(9)" for a status the node does not know.
[[nodiscard]] std::string status_name(EngineStatus status, std::int16_t raw);

struct EngineError {
  enum class Kind { Process, Engine, Protocol };
  Kind kind = Kind::Protocol;
  EngineStatus status = EngineStatus::Unknown;  // Engine errors only
  std::int16_t raw_status = 0;                  // Engine errors only
  std::string message;

  static EngineError process(std::string message) { return {Kind::Process, EngineStatus::Unknown, 0, std::move(message)}; }
  static EngineError protocol(std::string message) { return {Kind::Protocol, EngineStatus::Unknown, 0, std::move(message)}; }
  static EngineError engine(std::int16_t raw, std::string message) {
    return {Kind::Engine, status_from_raw(raw), raw, std::move(message)};
  }
  static EngineError invalid(std::string message) {
    return engine(static_cast<std::int16_t>(EngineStatus::InvalidArgument), std::move(message));
  }
  static EngineError capacity(std::string message) {
    return engine(static_cast<std::int16_t>(EngineStatus::Capacity), std::move(message));
  }

  // "engine process: ...", "engine: Capacity: ...", "engine protocol: ...".
  [[nodiscard]] std::string display() const;
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

inline std::unexpected<EngineError> engine_fail(EngineError e) { return std::unexpected<EngineError>(std::move(e)); }

}  // namespace tavrin::engine_host
