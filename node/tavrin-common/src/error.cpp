// Names of the error kinds, for logs and debug texts.
#include "tavrin/common/error.hpp"

namespace tavrin {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Failed: return "failed";
    case ErrorKind::Invalid: return "invalid";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::Refused: return "refused";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::Capacity: return "capacity";
    case ErrorKind::TooLarge: return "too large";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::NotBuilt: return "not built";
    case ErrorKind::Io: return "io";
    case ErrorKind::Corrupt: return "corrupt";
    case ErrorKind::Lost: return "lost";
    case ErrorKind::Forbidden: return "forbidden";
    case ErrorKind::Precondition: return "precondition";
    case ErrorKind::Pending: return "pending";
  }
  return "unknown";
}

std::optional<ErrorKind> kind_named(std::string_view name) {
  for (auto k = static_cast<std::uint8_t>(ErrorKind::Failed);
       k <= static_cast<std::uint8_t>(ErrorKind::Pending); ++k)
    if (kind_name(static_cast<ErrorKind>(k)) == name) return static_cast<ErrorKind>(k);
  return std::nullopt;
}

}  // namespace tavrin
