#pragma once
// The signed texts of the cluster log: a prefix line naming the kind and version of the text,
// followed at once by the body. Ed25519 in its strict form (small-order keys and R refused).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/consensus/state/change.hpp"
#include "tavrin/consensus/state/command.hpp"
#include "tavrin/types/public_key.hpp"

namespace tavrin::consensus::state {

inline constexpr std::string_view kChangePrefix = "tavrin-change-v1\n";
inline constexpr std::string_view kSpentPrefix = "tavrin-spent-v1\n";
inline constexpr std::string_view kPlanPrefix = "tavrin-plan-v1\n";
inline constexpr std::string_view kLedgerBatchPrefix = "tavrin-ledger-batch-v1\n";
inline constexpr std::string_view kApprovalPrefix = "tavrin-approval-v1\n";

// An Ed25519 signing key: the 64-byte secret (seed then public key) as libsodium keeps it.
struct SigningKey {
  std::array<std::uint8_t, 64> secret{};
  PublicKey public_key;
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);
  // A fresh key from the system's random source; a failure of the source is reported.
  static Result<SigningKey> generate();
  Bytes sign(std::span<const std::uint8_t> message) const;  // 64 bytes
  std::string id() const;                                   // lower-case hex of the public key
};

// `by` as 64 hex digits (either case) that decode to a valid Ed25519 point; nothing otherwise.
std::optional<PublicKey> decode_signer(std::string_view by);

Bytes change_signing_text(std::span<const std::uint8_t> body);
// Yes exactly when `by` decodes to a valid public key, the signature is 64 bytes and it verifies
// over prefix + body.
bool verify_signed_text(std::string_view by, std::string_view prefix,
                        std::span<const std::uint8_t> body,
                        std::span<const std::uint8_t> signature);

// "tavrin-approval-v1\n" + "[" change "," until_ms "]"
Bytes approval_text(const Change& change, std::int64_t until_ms);

// Builders of the signed commands (the same scheme for every kind).
command::Envelope sign_envelope(const SigningKey& key, std::string_view prefix, Bytes body);
// Body "[n,<change>,<now_ms>]".
Command sign_change(const SigningKey& key, std::uint64_t n, const Change& change,
                    std::int64_t now_ms);
// Body "[n,<list of Spent>]".
Command sign_spent(const SigningKey& key, std::uint64_t n, const std::vector<Spent>& list);
Command sign_plan(const SigningKey& key, Bytes plan);
Command sign_ledger_batch(const SigningKey& key, Bytes batch);

}  // namespace tavrin::consensus::state
