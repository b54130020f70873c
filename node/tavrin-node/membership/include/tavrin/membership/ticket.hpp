#pragma once
// Join tickets: what a member hands a new device so that it can join, as a value, as the
// ClusterTicket message and as the text "TAVRIN:" + padless base32 of that message.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/v1/membership.hpp"

#include "tavrin/membership/token.hpp"

namespace tavrin::membership {

inline constexpr std::string_view kTicketPrefix = "TAVRIN:";
inline constexpr std::chrono::seconds kMaxTicketLifetime{600};
// The longest lifetime of a code that lets many devices join.
inline constexpr std::chrono::hours kMaxCodeLifetime{720};

struct Ticket {
  ClusterId cluster;
  NodeId inviter;
  std::vector<SocketAddr> direct_addrs;
  std::vector<std::string> relay_urls;
  std::array<std::uint8_t, 16> one_time_secret{};
  std::int64_t expires_unix_ms = 0;

  // Leaves out the secret (and so ends with ", ..").
  std::string debug_text() const;
};

Result<Ticket> new_ticket(const ClusterId& cluster, const NodeId& inviter,
                          std::vector<SocketAddr> direct_addrs, std::vector<std::string> relay_urls,
                          std::chrono::nanoseconds lifetime, std::int64_t now_unix_ms,
                          std::chrono::nanoseconds longest = kMaxTicketLifetime);
v1::ClusterTicket ticket_to_message(const Ticket& ticket);
// The ticket text: "TAVRIN:" and the base32 form of the ClusterTicket message. Cannot fail.
std::string encode_join_ticket(const Ticket& ticket);
inline std::string ticket_text(const Ticket& ticket) { return encode_join_ticket(ticket); }
// Reads a ticket text: white space around it (any Unicode white space) and lower-case letters are
// accepted; expiry is not looked at. Errors read "<step>: <cause>" with the steps "ticket",
// "cluster id", "node id", "ticket address".
Result<Ticket> decode_join_ticket(std::string_view text);
Result<Ticket> decode_cluster_ticket(const v1::ClusterTicket& message);

}  // namespace tavrin::membership
