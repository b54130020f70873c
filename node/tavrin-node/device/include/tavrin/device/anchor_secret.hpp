#pragma once
// The anchor's shared secret: made once per data folder from the system's random numbers, kept in
// "anchor.secret" (64 lower-case hexadecimal digits), read back afterwards and never overwritten.
#include <filesystem>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin::device {

inline constexpr std::string_view kAnchorSecretFileName = "anchor.secret";

// The secret of this data folder, made when the file is missing. A random source that fails gives
// "the system's random numbers" and makes no file; a file that cannot be created or written gives
// that error; a file that holds no secret is refused and left as it is.
[[nodiscard]] Result<std::string> anchor_secret(const std::filesystem::path& data_dir);

}  // namespace tavrin::device
