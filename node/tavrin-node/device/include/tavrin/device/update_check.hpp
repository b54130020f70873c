#pragma once
// The check of an update before the cluster may offer it: a folder, or a tar archive of one, with a
// channel file "<target>-<arch>.json" per platform and the installer that each names. Every
// platform must offer the same version and every installer must carry a minisign signature by the
// update key; each installer that passes is kept in the data folder's "updates" under its SHA-256.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"
#include "tavrin/common/minisign.hpp"
#include "tavrin/consensus/state/records.hpp"

namespace tavrin::device {

// The largest installer and the largest sum of an archive's files that a check takes (4 GiB).
inline constexpr std::uint64_t kUpdateMostBytes = 4'294'967'296;

// Checks the update at `source` (a folder, or a tar archive when its extension is "tar" in any
// case) and keeps its installers; the offer it makes has `at_once` raised to 1 when 0. Blocking.
// Checks of one data folder run one at a time: a check that meets another running answers so.
[[nodiscard]] Result<consensus::state::Offer> verify_update_files(
    const std::filesystem::path& data_dir, const std::filesystem::path& source,
    std::uint32_t at_once, std::string_view update_key = update_key_text());

// The offer as indented JSON: "version", "notes", "files" (each "target", "name", "sha256", "size",
// "signature") and "at_once", two blanks per level, no line feed after the last brace.
std::string write_offer_json(const consensus::state::Offer& offer);
// Reads an offer in that form or the compact one; anything after the value is refused.
[[nodiscard]] Result<consensus::state::Offer> read_offer_json(std::string_view text);

}  // namespace tavrin::device
