// Signing and checking gossip messages, and the drop counters.
#include "tavrin/service/gossip/signed.hpp"

#include <fmt/format.h>

#include "tavrin/protocol/signed_bytes.hpp"

namespace tavrin::service::gossip {

// Builds and checks the signed envelope around a gossip payload, and puts the drop counts into
// words. Signing and checking both take their bytes from protocol::gossip_signed_bytes, over the
// time and the encoded payload, so the two sides must change together. Checking moves from the
// envelope to the sender, its membership, the signature and last the payload, and the first step
// that fails gives the refusal its cause.
std::string_view cause_name(DropCause cause) {
  switch (cause) {
    case DropCause::Decode: return "undecodable";
    case DropCause::NoSender: return "no sender";
    case DropCause::NodeId: return "bad node id";
    case DropCause::NotMember: return "not a member";
    case DropCause::SignatureSize: return "signature size";
    case DropCause::BadSignature: return "bad signature";
    case DropCause::Payload: return "undecodable payload";
    case DropCause::MemberId: return "member id";
    case DropCause::MemberRemoved: return "removed member";
    case DropCause::MemberToken: return "member token";
    case DropCause::StoreWrite: return "store write";
    case DropCause::Skipped: return "skipped";
  }
  return "unknown";
}

// Lists the causes in the order of their enum values and leaves out those at zero: two Decode
// drops and nothing else give "2 undecodable", no drops at all give "none".
std::string GossipDrops::text() const {
  std::string out;
  for (std::size_t i = 0; i < kDropCauses; ++i) {
    // The cast relies on the causes being numbered from 0 without gaps; one numbered kDropCauses
    // or higher would not be listed.
    const auto cause = static_cast<DropCause>(i);
    if (const auto n = count(cause))
      out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, cause_name(cause));
  }
  return out.empty() ? "none" : out;
}

Bytes gossip_signed(const network::NodeKey& key, const v1::GossipPayload& payload,
                    std::int64_t unix_ms) {
  v1::SignedGossip envelope;
  envelope.sender.emplace().ed25519_public_key.assign(key.id().bytes.begin(), key.id().bytes.end());
  envelope.unix_ms = unix_ms;
  envelope.payload = payload.encode_to_bytes();
  // Signs the very bytes stored in the envelope. The receiver checks them as they arrive, so it
  // need not encode the payload again to the same bytes.
  const auto signature = key.sign(protocol::gossip_signed_bytes(unix_ms, envelope.payload));
  envelope.signature.assign(signature.begin(), signature.end());
  return envelope.encode_to_bytes();
}

namespace {

std::unexpected<GossipRefusal> refuse(DropCause cause, std::string_view context,
                                      std::string_view text) {
  return std::unexpected(GossipRefusal{cause, fmt::format("{}: {}", context, text)});
}

}  // namespace

std::expected<VerifiedGossip, GossipRefusal> verify_gossip(std::span<const std::uint8_t> bytes,
                                                           const network::MemberSet& members) {
  auto envelope = v1::SignedGossip::decode(bytes);
  if (!envelope) return refuse(DropCause::Decode, "gossip", envelope.error().message());
  if (!envelope->sender) return refuse(DropCause::NoSender, "gossip", "no sender");
  const auto& key = envelope->sender->ed25519_public_key;
  if (key.size() != 32) return refuse(DropCause::NodeId, "node id", "not 32 bytes");
  auto sender = network::node_id_from_bytes(key);
  if (!sender) return refuse(DropCause::NodeId, "node id", sender.error().message);
  // Tested before the signature: a correctly signed message of a stranger counts as NotMember, not
  // BadSignature.
  if (!network::member_set_contains(members, *sender))
    return refuse(DropCause::NotMember, "gossip", "the sender is not a member");
  if (envelope->signature.size() != 64)
    return refuse(DropCause::SignatureSize, "gossip", "the signature is not 64 bytes");
  // The key is the one the envelope names, so a message signed by any other key ends here. The
  // time is covered too: a changed unix_ms breaks the signature.
  if (!network::verify_signature(
          *sender, protocol::gossip_signed_bytes(envelope->unix_ms, envelope->payload),
          envelope->signature))
    return refuse(DropCause::BadSignature, "gossip", "the signature does not match");
  // Decoded only once the signature holds, so the cause Payload means that a member signed bytes
  // that do not parse.
  auto payload = v1::GossipPayload::decode(envelope->payload);
  if (!payload) return refuse(DropCause::Payload, "gossip", payload.error().message());
  return VerifiedGossip{std::move(*payload), *sender, envelope->unix_ms};
}

}  // namespace tavrin::service::gossip
