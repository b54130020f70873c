// Signing and checking gossip envelopes: the bytes that are signed and every refusal in its order.
#include <gtest/gtest.h>

#include <sodium.h>  // checks the signature over bytes built here by hand, apart from the code under test

#include <functional>
#include <string>

#include "tavrin/common/time.hpp"
#include "tavrin/service/gossip/signed.hpp"

using namespace tavrin;
using namespace tavrin::service::gossip;

namespace {

v1::GossipPayload leave_payload() {
  v1::GossipPayload p;
  // Leave has no fields of its own, so the payload encodes to two bytes: 0x1A, the tag of field 3
  // with a length, and 0x00, the length zero.
  p.set_leave();
  return p;
}

// An envelope signed by `key` over `payload` exactly as given.
v1::SignedGossip envelope_of(const network::NodeKey& key, const Bytes& payload,
                             std::int64_t unix_ms) {
  // Only the sender survives from this envelope. Time, payload and signature are replaced below,
  // which lets a case sign payload bytes that the normal encoder would not produce.
  auto signed_bytes =
      gossip_signed(key, v1::GossipPayload{}, unix_ms);  // for the sender field only
  auto e = v1::SignedGossip::decode(signed_bytes).value();
  e.unix_ms = unix_ms;
  e.payload = payload;
  // Sixteen bytes of domain text and eight of time; the payload is appended once both are filled
  // in.
  Bytes message(16 + 8);
  std::memcpy(message.data(), "tavrin/v1/gossip", 16);
  // Lowest byte first: byte i takes bits 8i to 8i+7, so 0x0102030405060708 starts with 0x08. The
  // cast to unsigned makes the shift work on the plain bit pattern.
  for (int i = 0; i < 8; ++i)
    message[16 + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(static_cast<std::uint64_t>(unix_ms) >> (8 * i));
  message.insert(message.end(), payload.begin(), payload.end());
  // The sender field is not among the signed bytes, so the cases below can alter it without
  // signing again.
  const auto signature = key.sign(message);
  e.signature.assign(signature.begin(), signature.end());
  return e;
}

}  // namespace

TEST(GossipSigned, SignsTheDomainTheLittleEndianTimeAndThePayloadBytes) {
  const auto key = network::NodeKey::generate();
  // Eight different bytes, so that a swapped or shortened time cannot match by chance.
  const std::int64_t unix_ms = 0x0102030405060708;
  const auto bytes = gossip_signed(key, leave_payload(), unix_ms);
  const auto e = v1::SignedGossip::decode(bytes).value();
  ASSERT_TRUE(e.sender);
  EXPECT_EQ(e.sender->ed25519_public_key, Bytes(key.id().bytes.begin(), key.id().bytes.end()));
  EXPECT_EQ(e.unix_ms, unix_ms);
  EXPECT_EQ(e.payload, (Bytes{0x1A, 0x00}));
  // The signed bytes, spelled out.
  Bytes message{'t', 'a', 'v', 'r',  'i',  'n',  '/',  'v',  '1',  '/',  'g',  'o',  's',
                's', 'i', 'p', 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x1A, 0x00};
  ASSERT_EQ(e.signature.size(), 64u);
  // libsodium returns 0 for a valid signature.
  EXPECT_EQ(crypto_sign_verify_detached(e.signature.data(), message.data(), message.size(),
                                        key.id().bytes.data()),
            0);
}

TEST(VerifyGossip, RefusalsInOrderAndWhatPasses) {
  const auto member = network::NodeKey::generate();
  const auto stranger = network::NodeKey::generate();
  const network::MemberSet members({member.id()});
  const std::int64_t now = now_unix_ms();
  const Bytes leave = leave_payload().encode_to_bytes();
  // The same Leave with a field this node does not know: a re-encoding in transit drops it.
  Bytes with_unknown = leave;
  // 0x78 is the tag of field 15 as a varint and 0x01 its value, which keeps the message
  // well-formed Protobuf.
  with_unknown.insert(with_unknown.end(), {0x78, 0x01});
  auto encoded = [](const v1::SignedGossip& e) { return e.encode_to_bytes(); };

  struct Case {
    std::string name;
    // Called inside the loop, so each envelope is built under its own trace. The lambdas capture
    // the keys and payloads by reference, which outlive the loop.
    std::function<Bytes()> bytes;
    std::string error;  // empty: verifies
    DropCause cause = DropCause::Decode;
  };
  // Each refusal breaks one thing, apart from the stranger with a short signature, whose two
  // faults show which check comes first.
  const std::vector<Case> cases{
      {"good", [&] { return encoded(envelope_of(member, leave, now)); }, ""},
      {"an hour old", [&] { return encoded(envelope_of(member, leave, now - 3'600'000)); }, ""},
      {"no kind", [&] { return encoded(envelope_of(member, {}, now)); }, ""},
      {"unknown field, as sent", [&] { return encoded(envelope_of(member, with_unknown, now)); },
       ""},
      {"not protobuf", [] { return Bytes{0xFF, 0xFF, 0xFF}; },
       "gossip: failed to decode Protobuf message", DropCause::Decode},
      {"no sender",
       [&] {
         // Removed after signing, so the absent sender is the only fault.
         auto e = envelope_of(member, leave, now);
         e.sender.reset();
         return encoded(e);
       },
       "gossip: no sender", DropCause::NoSender},
      {"31-byte id",
       [&] {
         auto e = envelope_of(member, leave, now);
         e.sender->ed25519_public_key.pop_back();
         return encoded(e);
       },
       "node id: not 32 bytes", DropCause::NodeId},
      {"id off the curve",
       [&] {
         auto e = envelope_of(member, leave, now);
         e.sender->ed25519_public_key.assign(32, 0);
         e.sender->ed25519_public_key[0] = 2;  // y = 2 has no point on the curve
         return encoded(e);
       },
       "node id: not a valid Ed25519 public key", DropCause::NodeId},
      {"stranger, good signature", [&] { return encoded(envelope_of(stranger, leave, now)); },
       "gossip: the sender is not a member", DropCause::NotMember},
      {"stranger, 63-byte signature",
       [&] {
         // Wrong signer and wrong length together: the expected NotMember fixes that membership is
         // checked before the signature's size.
         auto e = envelope_of(stranger, leave, now);
         e.signature.pop_back();
         return encoded(e);
       },
       "gossip: the sender is not a member", DropCause::NotMember},
      {"63-byte signature",
       [&] {
         auto e = envelope_of(member, leave, now);
         e.signature.pop_back();
         return encoded(e);
       },
       "gossip: the signature is not 64 bytes", DropCause::SignatureSize},
      {"payload re-encoded in transit",
       [&] {
         auto e = envelope_of(member, with_unknown, now);
         // Decoding drops field 15, so 1A 00 78 01 becomes 1A 00 while the signature still covers
         // all four bytes. Verification therefore has to use the payload bytes as received.
         e.payload = v1::GossipPayload::decode(e.payload).value().encode_to_bytes();
         return encoded(e);
       },
       "gossip: the signature does not match", DropCause::BadSignature},
      {"time changed",
       [&] {
         auto e = envelope_of(member, leave, now);
         // One millisecond is enough, because the time is part of the signed bytes.
         e.unix_ms += 1;
         return encoded(e);
       },
       "gossip: the signature does not match", DropCause::BadSignature},
      {"signed by another key as the member",
       [&] {
         // The claimed sender is a member, so this gets past the membership check and fails only
         // when the signature is checked against the member's key.
         auto e = envelope_of(stranger, leave, now);
         e.sender->ed25519_public_key.assign(member.id().bytes.begin(), member.id().bytes.end());
         return encoded(e);
       },
       "gossip: the signature does not match", DropCause::BadSignature},
      {"signed payload that is not protobuf",
       [&] { return encoded(envelope_of(member, Bytes{0xFF}, now)); },
       "gossip: failed to decode Protobuf message", DropCause::Payload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_gossip(c.bytes(), members);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->sender, member.id());
      // An empty payload decodes to a message with no kind set, which verifies but holds no Leave.
      EXPECT_EQ(r->payload.has_leave(), c.name != "no kind");
    } else {
      ASSERT_FALSE(r);
      // Only the beginning is compared, so a message may carry further detail after the expected
      // text.
      EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << r.error().message;
      // Tells apart refusals with the same text: an undecodable envelope gives Decode, an
      // undecodable payload inside a good signature gives Payload.
      EXPECT_EQ(r.error().cause, c.cause);
    }
  }
}

TEST(VerifyGossip, GivesTheSignedTime) {
  const auto member = network::NodeKey::generate();
  const network::MemberSet members({member.id()});
  // An hour back, so a result filled from the current clock instead of the envelope would not
  // match.
  const std::int64_t old = now_unix_ms() - 3'600'000;
  auto r = verify_gossip(gossip_signed(member, leave_payload(), old), members);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unix_ms, old);
}

TEST(GossipDrops, CountsByCauseAndShowsOnlyCounted) {
  GossipDrops drops;
  EXPECT_EQ(drops.text(), "none");
  drops.add(DropCause::BadSignature, 3);
  drops.add(DropCause::NotMember);
  EXPECT_EQ(drops.count(DropCause::BadSignature), 3u);
  // BadSignature was added first but is shown second, so the text does not follow the order of
  // adding. Causes with a zero count are left out.
  EXPECT_EQ(drops.text(), "1 not a member, 3 bad signature");
}
