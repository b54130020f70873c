#pragma once
// Reading the start of a small file, such as a key, without reading a large one whole.
#include <cstddef>
#include <filesystem>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::platform {

// The first `max_bytes` bytes of the file (all of it when shorter). A missing file is an error of
// kind NotFound; other failures are of kind Io. Either way the message is the system's text and
// os_error its number.
Result<Bytes> read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tavrin::platform
