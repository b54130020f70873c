#pragma once
// The parts' own settings from the command line's records: the ring node's and the invitation's.
#include <filesystem>
#include <string>

#include "tavrin/cli/records.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/joining/invite.hpp"
#include "tavrin/ring/plan.hpp"

namespace tavrin::app {

// A relay address starts with https:// and carries at most one "?token=".
[[nodiscard]] Result<void> check_relay_address(const std::string& text);

// The `ring` record with its defaults settled: the key in the data directory, the engine beside
// this program, a chunk of at least one token. The relays are checked first.
[[nodiscard]] Result<cli::RingArgs> settle_ring_args(const std::filesystem::path& data_dir,
                                                     cli::RingArgs args);

// The ring's settings from the record (relays parsed, chunk at least 1, parallel 1, a new empty
// work accounting).
[[nodiscard]] Result<ring::RingSettings> ring_settings_from_args(const cli::RingArgs& args);

// The invitation's options: the listen address as the endpoint takes it.
[[nodiscard]] Result<joining::InviteOptions> invite_options_from(const cli::Invite& invite);

}  // namespace tavrin::app
