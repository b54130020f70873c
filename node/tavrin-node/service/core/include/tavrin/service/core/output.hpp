#pragma once
// Where the service's lines for the person at the terminal go: the lines meant for the person, and
// the lines of the error stream (warnings, what failed in the background). Each text is written
// whole and flushed under one lock, so that lines from the loop, the blocking pool and the HTTP
// threads never interleave. Serve makes one over the terminal; a test gives it buffers.
#include <iosfwd>
#include <memory>
#include <string_view>

namespace tavrin::service::core {

class Output {
 public:
  // The terminal: standard output and standard error.
  Output();
  // The caller's streams, which must outlive every copy of the handle.
  Output(std::ostream& person, std::ostream& errors);

  // Writes `text` as given (the caller ends its lines) to the person, or to the error stream.
  void to_person(std::string_view text) const;
  void to_errors(std::string_view text) const;

 private:
  struct Streams;
  std::shared_ptr<Streams> streams_;
};

}  // namespace tavrin::service::core
