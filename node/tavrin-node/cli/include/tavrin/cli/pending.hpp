#pragma once
// The bodies of the commands that later parts of the node bring. Each one here reports which piece
// it waits for; the part that brings the piece replaces its function.
#include <filesystem>

#include "tavrin/cli/records.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::cli {

// The error code of a command whose body this build does not have; the entry exits with 2.

// Every command that the entry does not answer itself.
Result<void> run_command(const std::filesystem::path& data_dir, CliCommand command);
// The ring node (the command line's `ring`), after the entry has settled the key and engine paths.
Result<void> run_ring_command(const std::filesystem::path& data_dir, RingArgs args);
// Checks an update offer and keeps it; the message of `update load` on success.
Result<std::string> load_update_offer(const std::filesystem::path& data_dir, const std::filesystem::path& file,
                                      std::uint32_t at_once);

}  // namespace tavrin::cli
