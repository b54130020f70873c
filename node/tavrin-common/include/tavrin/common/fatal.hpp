#pragma once
// The node's own fatal checks: a fault of the program itself, past which it cannot go on. The
// process ends through std::terminate with a FatalError as the current exception, so that the
// problem log's hook records the text with the place in the source that gave up.
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin {

class FatalError : public std::logic_error {
 public:
  FatalError(std::string message, std::source_location where)
      : std::logic_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }
  // " at {file}:{line}".
  std::string place() const;

 private:
  std::source_location where_;
};

// Ends the process for a broken promise of the program's own (never for bad input).
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace tavrin
