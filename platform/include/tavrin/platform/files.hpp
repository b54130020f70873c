#pragma once
// File operations that the whole-file writes of the common library do not cover: a file made
// new for a secret, and an append that works while the process is going down.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin::platform {

// Creates `path` new (an existing file is never overwritten) with owner-only rights, writes all of
// `data` and flushes it to disk; on failure nothing is left. The error's message is the system's
// text.
[[nodiscard]] Result<void> create_owner_only_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> data);

// Appends `text` to `path` (created when missing, readable by all) with plain system calls and no
// allocation, so that a handler of a fatal error may call it; a failure is ignored. With
// `lock_path`, the append waits for the exclusive lock of that file (made when missing), so that a
// reader that holds it sees no line half written and a rewrite under it loses none.
void append_to_file_quietly(const char* path, std::string_view text,
                            const char* lock_path = nullptr);

}  // namespace tavrin::platform
