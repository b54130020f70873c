/*
 * Carries out a parsed command by finding who can handle it. The model catalog is printed right
 * here; create, invite and join go to the functions in cluster_commands, and a ring goes to the
 * installed runner. A handler that is not set is skipped, and the command then ends in a NotBuilt
 * error that names the piece it belongs to.
 */
#include "tavrin/cli/pending.hpp"

#include <fmt/format.h>

#include <iostream>

#include "tavrin/cli/cluster_commands.hpp"
#include "tavrin/cli/print.hpp"
#include "tavrin/cli/ring_runner.hpp"

namespace tavrin::cli {
namespace {

Error missing(const std::string& command, const std::string& piece) {
  return Error(ErrorKind::NotBuilt, fmt::format("`{}` does not work in this build yet: it comes with {}", command, piece));
}

}  // namespace

Result<void> run_command(const std::filesystem::path& data_dir, CliCommand command) {
  // The variant's index picks the name, so kCommandNames must list the names in the order of
  // CliCommand's alternatives.
  std::string name = kCommandNames[command.index()];
  if (auto* model = std::get_if<ModelAction>(&command); model && std::holds_alternative<ModelAction::Catalog>(model->action)) {
    print_model_catalog(std::cout);
    return {};
  }
  const ClusterCommands& cluster = cluster_commands();
  // Both tests are needed: the command must be this one, and its handler must be set, since
  // calling an empty std::function throws.
  if (auto* create = std::get_if<Create>(&command); create && cluster.create) return cluster.create(data_dir, *create);
  if (auto* invite = std::get_if<Invite>(&command); invite && cluster.invite) return cluster.invite(data_dir, *invite);
  if (auto* join = std::get_if<Join>(&command); join && cluster.join) return cluster.join(data_dir, *join);
  std::string piece = "the node service";
  if (name == "model") piece = "the model commands";
  else if (name == "group" || name == "key" || name == "batch" || name == "job" || name == "audit" || name == "tokens" ||
           name == "measure" || name == "person")
    piece = "the organization's commands of the node service";
  else if (name == "create" || name == "invite" || name == "join")
    piece = "joining and the state store";
  return std::unexpected(missing(name, piece));
}

Result<void> run_ring_command(const std::filesystem::path& data_dir, RingArgs args) {
  if (auto runner = ring_runner()) return runner(data_dir, std::move(args));
  return std::unexpected(missing("ring", "the ring of the node program"));
}

Result<std::string> load_update_offer(const std::filesystem::path&, const std::filesystem::path&, std::uint32_t) {
  return std::unexpected(missing("update load", "the update rollout of the node service"));
}

}  // namespace tavrin::cli
