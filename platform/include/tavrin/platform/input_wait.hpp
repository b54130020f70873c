#pragma once
// Reading a descriptor (a terminal, a pipe) one byte at a time without blocking past a limit, so
// that a thread reading an answer can give up when nobody types one.
#include <chrono>
#include <optional>

namespace tavrin::platform {

enum class InputWait {
  Ready,   // a byte (or the end of the input) can be read now
  NotYet,  // the limit passed first, or a signal interrupted the wait
  Failed,  // the descriptor cannot be waited on
};

InputWait wait_for_input(int fd, std::chrono::milliseconds limit);

// One byte; nothing at the end of the input or on an error. A signal's interruption is retried.
std::optional<char> read_input_byte(int fd);

}  // namespace tavrin::platform
