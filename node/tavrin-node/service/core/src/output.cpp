// The service's lines to the person and to the error stream, each written whole.
#include "tavrin/service/core/output.hpp"

#include <iostream>
#include <mutex>
#include <ostream>

namespace tavrin::service::core {

// Shared by the copies of an Output. One mutex covers both streams, so a text for the person and
// one for the errors cannot mix on a terminal showing both.
struct Output::Streams {
  std::ostream& person;
  std::ostream& errors;
  std::mutex mutex;
};

namespace {

// Holds the lock until the flush is done; writing by length means the text needs no terminating
// null.
void write_whole(std::mutex& mutex, std::ostream& to, std::string_view text) {
  std::lock_guard guard(mutex);
  to.write(text.data(), static_cast<std::streamsize>(text.size()));
  to.flush();
}

}  // namespace

Output::Output() : Output(std::cout, std::cerr) {}

Output::Output(std::ostream& person, std::ostream& errors)
    : streams_(std::make_shared<Streams>(person, errors)) {}

void Output::to_person(std::string_view text) const {
  write_whole(streams_->mutex, streams_->person, text);
}

void Output::to_errors(std::string_view text) const {
  write_whole(streams_->mutex, streams_->errors, text);
}

}  // namespace tavrin::service::core
