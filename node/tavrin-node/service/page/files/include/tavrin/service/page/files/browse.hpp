#pragma once
// The reading side of the file browser: a folder's entries with the sizes of its sub-folders, and
// the text of a file as the browser shows it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin::service::page::files {

// Bytes of a file shown as text, and of them the first searched for a NUL byte.
inline constexpr std::size_t kShownBytes = 262'144;
inline constexpr std::size_t kNulSearched = 8'192;
// Folder entries visited for the sizes of one listing's folders.
inline constexpr std::size_t kSizeBudget = 20'000;

// The sum of the sizes of every file below `folder`, links neither followed nor counted, each
// entry visited taking one from `budget`; none when the budget ran out or a folder did not open.
std::optional<std::uint64_t> folder_bytes(const std::filesystem::path& folder, std::size_t& budget);

// The entries of a folder, {"dir","modified","name","secret","size"} each: folders first, then by
// the lower-cased name, in the scan's order where names lower-case alike; the folders' sizes drawn
// on one budget of kSizeBudget in the scan's order. Empty when the folder cannot be read.
nlohmann::json list_entries(const std::filesystem::path& folder);

// The first bytes of a file (at most kShownBytes) as text, `size` being the whole file's: none
// when a NUL is among the first kNulSearched bytes or the bytes are no UTF-8, except that a file
// cut off inside a character shows U+FFFD in its place.
std::optional<std::string> shown_text(std::string_view bytes, std::uint64_t size);

}  // namespace tavrin::service::page::files
