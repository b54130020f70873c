#pragma once
// The joining device's side: from a ticket to a stored membership, over the join protocol.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <vector>

#include "tavrin/v1/device.hpp"
#include "tavrin/v1/membership.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/ticket.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/run.hpp"

namespace tavrin::joining {

using network::Task;
using Symbols = std::array<v1::SasSymbol, 4>;

// How the four symbols reach the person at the joining device.
using SymbolsReporter = std::function<void(const Symbols&)>;
// Prints the symbols line and the waiting line.
SymbolsReporter terminal_reporter(std::ostream& out);

// Exactly 32 bytes forming a valid Ed25519 key; errors read "node id: <cause>".
Result<NodeId> parse_node_id(std::span<const std::uint8_t> bytes);

// Waits at most 10 s for one of the relays (none: at once); the failure names the consequence.
Task<Result<void>> check_relay_reachable(network::Endpoint& endpoint);

// How long the joiner waits for the inviter's answer, given the ticket's remaining milliseconds:
// that time held between 2 minutes and 24 hours, plus 30 seconds.
std::chrono::milliseconds answer_time_limit(std::int64_t remaining_ms);

// Asked once the inviter accepted and before the membership is kept: whether the person at this
// device saw the same symbols on the inviting device. A ticket that came from a door (heard on the
// network, not handed over by a person) is trusted only after this says yes.
using SymbolsCheck = std::function<Task<bool>(const Symbols&)>;

// The whole flow; gives the membership as stored. With a check that says no, nothing is kept.
Task<Result<device::ClusterMembership>> join_with_ticket(std::filesystem::path data_dir,
                                                         membership::Ticket ticket,
                                                         v1::DeviceInfo device,
                                                         SymbolsReporter reporter,
                                                         SymbolsCheck check = {});

// The join stream as the framing wants it.
struct JoinStream {
  network::Stream& stream;
  Task<Result<void>> write_all(std::span<const std::uint8_t> data) { return stream.write(data); }
  Task<Result<void>> read_exact(std::span<std::uint8_t> data) { return stream.read_exact(data); }
};

// The inviter's answer and last act on a join stream: write it, finish, and wait at most 10 s for
// the joiner to close the connection.
Task<Result<void>> send_join_message(network::Connection& connection, network::Stream& stream,
                                     const v1::JoinResponse& response);

using network::sleep_for;

}  // namespace tavrin::joining
