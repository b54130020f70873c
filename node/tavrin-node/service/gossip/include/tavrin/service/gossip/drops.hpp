#pragma once
// Counters of the gossip that this device dropped, by cause. Dropped gossip is never logged nor
// answered; these counts are the one trace of it (the service's debug text shows them).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::service::gossip {

enum class DropCause : std::uint8_t {
  Decode,         // the envelope does not decode
  NoSender,       // the envelope names no sender
  NodeId,         // the sender's id is not 32 bytes or not a public key
  NotMember,      // the sender is not a member
  SignatureSize,  // the signature is not 64 bytes
  BadSignature,   // the signature does not match
  Payload,        // the signed payload does not decode
  MemberId,       // a Member message's id is missing or not a public key
  MemberRemoved,  // a Member message names a removed device
  MemberToken,    // a Member message's token does not verify
  StoreWrite,     // a member's record could not be written (the views were still updated)
  Skipped,        // messages the gossip layer skipped because the receiver fell behind
};
inline constexpr std::size_t kDropCauses = static_cast<std::size_t>(DropCause::Skipped) + 1;

// "bad signature", "not a member", ...
std::string_view cause_name(DropCause cause);

// Thread-safe.
class GossipDrops {
 public:
  void add(DropCause cause, std::uint64_t n = 1) {
    counts_[static_cast<std::size_t>(cause)].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t count(DropCause cause) const {
    return counts_[static_cast<std::size_t>(cause)].load(std::memory_order_relaxed);
  }
  // The causes with a count, "3 bad signature, 1 not a member"; "none" when nothing was dropped.
  std::string text() const;

 private:
  std::array<std::atomic<std::uint64_t>, kDropCauses> counts_{};
};

}  // namespace tavrin::service::gossip
