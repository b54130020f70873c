#pragma once
// The bodies of `create`, `invite` and `join`, which live with the joining code: the program
// installs them before it runs a command.
#include <filesystem>
#include <functional>

#include "tavrin/cli/records.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::cli {

struct ClusterCommands {
  std::function<Result<void>(const std::filesystem::path& data_dir, const Create&)> create;
  std::function<Result<void>(const std::filesystem::path& data_dir, const Invite&)> invite;
  std::function<Result<void>(const std::filesystem::path& data_dir, const Join&)> join;
};

void set_cluster_commands(ClusterCommands commands);
const ClusterCommands& cluster_commands();

}  // namespace tavrin::cli
