/*
 * Keeps one program-wide set of command bodies, empty at first; setting replaces it whole, reading
 * gives a reference.
 */
#include "tavrin/cli/cluster_commands.hpp"

namespace tavrin::cli {
namespace {
ClusterCommands& installed() {
  static ClusterCommands commands;
  return commands;
}
}  // namespace

void set_cluster_commands(ClusterCommands commands) { installed() = std::move(commands); }
const ClusterCommands& cluster_commands() { return installed(); }

}  // namespace tavrin::cli
