#pragma once
// The envelope of every message on the members' gossip topic: a `GossipPayload` signed with the
// sender's node key over "tavrin/v1/gossip", the signing time (8 bytes, little-endian) and the
// payload bytes exactly as carried. Checking never re-encodes the payload.
#include <cstdint>
#include <span>
#include <string>

#include "tavrin/v1/membership.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/service/gossip/drops.hpp"

namespace tavrin::service::gossip {

// What a message that passed every check gives the handlers.
struct VerifiedGossip {
  v1::GossipPayload payload;
  NodeId sender;
  std::int64_t unix_ms = 0;
};

// Why a message was refused: the cause that is counted and the text, "<context>: <cause>".
struct GossipRefusal {
  DropCause cause = DropCause::Decode;
  std::string message;
};

// The encoded `SignedGossip` of the payload, signed by `key` at `unix_ms`.
Bytes gossip_signed(const network::NodeKey& key, const v1::GossipPayload& payload,
                    std::int64_t unix_ms);

// The checks in order: the envelope decodes, names a sender whose id is a public key and a
// member, carries a 64-byte signature that matches, and its payload decodes. The member set is
// read under its lock for that one question. The message's age is not looked at.
std::expected<VerifiedGossip, GossipRefusal> verify_gossip(std::span<const std::uint8_t> bytes,
                                                           const network::MemberSet& members);

}  // namespace tavrin::service::gossip
