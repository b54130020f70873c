#pragma once
// This process itself: its id, and its standard input and output as raw byte streams, through
// which the process that started it speaks to it.
#include <cstddef>
#include <cstdint>

namespace tavrin::platform {

[[nodiscard]] std::uint32_t this_process_id();

// Reads exactly `size` bytes of standard input; false when it ends first or fails.
[[nodiscard]] bool read_standard_input(std::uint8_t* data, std::size_t size);
// Writes all bytes to standard output; false when it is closed or fails.
[[nodiscard]] bool write_standard_output(const std::uint8_t* data, std::size_t size);

}  // namespace tavrin::platform
