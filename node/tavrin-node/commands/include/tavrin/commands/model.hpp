#pragma once
// `model add` and `model list`: the models of this device's store.
#include <filesystem>
#include <iosfwd>

#include "tavrin/cli/records.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::commands {

// Adds a GGUF file in place (it stays where it is), showing the hashing, then its summary.
[[nodiscard]] Result<void> model_add_command(const std::filesystem::path& data_dir, const std::filesystem::path& file,
                                             std::ostream& out);
// Lists the store's models; while the service holds the store, as the service knows them.
[[nodiscard]] Result<void> model_list_command(const std::filesystem::path& data_dir, const cli::ModelAction::List& list,
                                              std::ostream& out);

}  // namespace tavrin::commands
