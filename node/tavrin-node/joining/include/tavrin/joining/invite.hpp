#pragma once
// The inviting device's side: one join connection checked against an invitation, and the
// `invite` command that shows a ticket and waits for one device.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrin/device/cluster_key.hpp"
#include "tavrin/v1/membership.hpp"

#include "tavrin/joining/join.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/membership/token.hpp"

namespace tavrin::joining {

// Asks the owner whether the symbols match; bounded by `wait`, after which the answer is no.
using Owner =
    std::function<Task<bool>(const v1::JoinAttempt& attempt, std::chrono::milliseconds wait)>;

struct JoinContext {
  membership::ClusterKey cluster_key;
  std::string cluster_name;
  std::vector<NodeId> member_ids;  // in the store's order
  Owner owner;
  // How long to wait for the request; none: request_time_limit of the ticket's remaining time.
  std::optional<std::chrono::milliseconds> request_limit;
  // Invitations besides the one given (a door's tickets, one per knock): the open one whose secret
  // the joiner's proof shows, or none. Asked before the given invitation, which a proof for another
  // ticket must not count against.
  std::function<std::shared_ptr<membership::Invitation>(
      const NodeId& joiner, std::span<const std::uint8_t> proof, std::int64_t now_unix_ms)>
      other_invitation;
};

struct AcceptOutcome {
  enum class Kind { accepted, refused, failed };
  Kind kind = Kind::failed;
  NodeId joiner;
  v1::DeviceInfo device;
  Bytes token;
  std::string error;   // failed: why
  bool other = false;  // accepted through `other_invitation`
};

// How long the inviter waits for a join request: the ticket's remaining lifetime, held between
// 10 and 30 seconds, so that a silent stranger cannot hold the command until the ticket expires.
std::chrono::milliseconds request_time_limit(std::int64_t remaining_ms);

// `invitation` may be null when only `context.other_invitation` can admit the device.
Task<AcceptOutcome> accept_join(network::Connection connection, membership::Invitation* invitation,
                                const JoinContext& context);

// A device name as it may be printed: control characters (C0, DEL and C1) removed.
std::string printable_name(std::string_view name);

// Prints the question on `out`, reads one line from the file descriptor `in_fd` (on a thread of
// its own, given up when `wait` runs out); yes only for "y" or "Y" with white space trimmed.
Owner terminal_owner(std::ostream& out, int in_fd);

// "cluster.key" of the data folder; none when the device has no such file.
using device::read_cluster_key;

struct InviteOptions {
  network::SocketAddr listen;
  std::uint64_t minutes = 10;
  std::vector<std::string> relays;
};

// The ticket's minutes: 0 gives 1, more than 10 gives 10.
std::uint64_t invite_minutes(std::uint64_t minutes);

// Gives the new member's device name as received.
Task<Result<std::string>> run_invite(std::filesystem::path data_dir, InviteOptions options,
                                     std::ostream& out, int in_fd);

}  // namespace tavrin::joining
