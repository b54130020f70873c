#pragma once
// The terminal: whether a descriptor is one, and reading a secret from it without echo.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::platform {

// Writes `prompt` to `out_fd`, then reads one line from `in_fd` up to its line feed (which is not
// kept), the end of input, or more than `max_bytes`. When `in_fd` is a terminal, echo is off from
// before the prompt shows until the line is read.
// Whether `fd` is a terminal.
bool is_terminal(int fd);

std::string read_unechoed_line(int in_fd, int out_fd, std::string_view prompt,
                               std::size_t max_bytes);

}  // namespace tavrin::platform
