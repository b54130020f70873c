// Engine statuses, their kinds and names, and the display and debug texts of an engine error.
#include "tavrin/engine_host/error.hpp"

#include <fmt/format.h>

#include "tavrin/common/debug_text.hpp"

namespace tavrin::engine_host {

// The range test needs the values from InvalidArgument to Unsupported to stay consecutive. A
// status added after Unsupported would come out as Unknown until the upper bound is moved.
EngineStatus status_from_raw(std::int16_t raw) {
  const auto first = static_cast<std::int16_t>(EngineStatus::InvalidArgument);
  const auto last = static_cast<std::int16_t>(EngineStatus::Unsupported);
  return raw >= first && raw <= last ? static_cast<EngineStatus>(raw) : EngineStatus::Unknown;
}

// The raw number is used only for a status without a name here, so it is not lost: Unknown with
// raw 99 gives "Unknown(99)". Without a default case, a compiler can warn of an enumerator left
// out.
std::string status_name(EngineStatus status, std::int16_t raw) {
  switch (status) {
    case EngineStatus::InvalidArgument: return "InvalidArgument";
    case EngineStatus::NotImplemented: return "NotImplemented";
    case EngineStatus::OutOfMemory: return "OutOfMemory";
    case EngineStatus::Backend: return "Backend";
    case EngineStatus::Io: return "Io";
    case EngineStatus::Capacity: return "Capacity";
    case EngineStatus::Unsupported: return "Unsupported";
    case EngineStatus::Ok:
    case EngineStatus::Unknown: break;
  }
  return fmt::format("Unknown({})", raw);
}

// NotImplemented and Unsupported both become NotBuilt, and OutOfMemory joins Capacity, so the
// exact status is to be read before this mapping. Statuses without a closer kind become Failed.
ErrorKind status_error_kind(EngineStatus status) {
  switch (status) {
    case EngineStatus::InvalidArgument: return ErrorKind::Invalid;
    case EngineStatus::NotImplemented:
    case EngineStatus::Unsupported: return ErrorKind::NotBuilt;
    case EngineStatus::OutOfMemory:
    case EngineStatus::Capacity: return ErrorKind::Capacity;
    case EngineStatus::Io: return ErrorKind::Io;
    case EngineStatus::Backend:
    case EngineStatus::Ok:
    case EngineStatus::Unknown: break;
  }
  return ErrorKind::Failed;
}

// An Engine error with status Io and message "x" reads "engine: Io: x". The Protocol case leaves
// the switch for the last return.
std::string EngineError::display() const {
  switch (kind) {
    case Kind::Process: return "engine process: " + message;
    case Kind::Engine:
      return fmt::format("engine: {}: {}", status_name(status, raw_status), message);
    case Kind::Protocol: break;
  }
  return "engine protocol: " + message;
}

// Messages go through append_debug_string, unlike in display(), which puts them in as they are.
std::string EngineError::debug_text() const {
  std::string out;
  switch (kind) {
    case Kind::Engine:
      out = "Engine { status: " + status_name(status, raw_status) + ", message: ";
      append_debug_string(out, message);
      return out + " }";
    case Kind::Protocol:
      out = "Protocol(";
      append_debug_string(out, message);
      return out + ")";
    case Kind::Process:
      // An os_error of 0 means no system code is known, so the message stands alone instead of
      // beside a false code 0.
      if (os_error == 0) {
        out = "Io(";
        append_debug_string(out, message);
        return out + ")";
      }
      out = fmt::format("Io(Os {{ code: {}, message: ", os_error);
      append_debug_string(out, message);
      return out + " })";
  }
  return out;
}

// Uses the stored error_kind and does not derive it from the status again, so a kind picked by the
// code that raised the error is kept. The status survives only in the text.
Error EngineError::to_error() const {
  Error e(error_kind, display());
  e.os_error = os_error;
  return e;
}

}  // namespace tavrin::engine_host
