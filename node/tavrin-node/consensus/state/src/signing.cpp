/*
 * Makes Ed25519 keys with libsodium, signs command bodies and checks signatures. The sign
 * functions build or take a body, and sign_envelope signs a prefix followed by that body but
 * stores only the signer's id, the signature and the body. verify_signed_text therefore has to be
 * given the same prefix again, or the check fails. Library calls on keys and signatures come after
 * ensure_sodium, run directly or by a function called earlier.
 */
#include "tavrin/consensus/state/signing.hpp"

#include <sodium.h>

#include "tavrin/common/encoding.hpp"
#include "tavrin/platform/random.hpp"

namespace tavrin::consensus::state {

namespace {
// sodium_init is idempotent and thread-safe; it fails only when the library cannot work at all,
// and then every check below refuses.
void ensure_sodium() { [[maybe_unused]] static const int once = sodium_init(); }

Bytes concat(std::string_view prefix, std::span<const std::uint8_t> body) {
  Bytes out(prefix.begin(), prefix.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
}  // namespace

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  SigningKey k;
  crypto_sign_seed_keypair(k.public_key.bytes.data(), k.secret.data(), seed.data());
  return k;
}

Result<SigningKey> SigningKey::generate() {
  // The seed comes from the platform's source so that a failing source is an error here, not an
  // abort.
  std::array<std::uint8_t, 32> seed{};
  if (auto filled = platform::fill_random(seed); !filled) return std::unexpected(filled.error());
  auto key = from_seed(seed);
  // The key already holds what it needs. sodium_memzero is used because a plain memset on a dying
  // local may be optimized away.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Bytes SigningKey::sign(std::span<const std::uint8_t> message) const {
  ensure_sodium();
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
  return sig;
}

std::string SigningKey::id() const { return public_key.text(); }

std::optional<PublicKey> decode_signer(std::string_view by) {
  auto raw = from_hex(by);
  if (!raw || raw->size() != 32) return std::nullopt;
  ensure_sodium();
  // Thirty-two bytes need not be a usable key; this refuses those that are not a valid curve
  // point, so callers get no key for them.
  if (crypto_core_ed25519_is_valid_point(raw->data()) != 1) return std::nullopt;
  PublicKey k;
  std::copy(raw->begin(), raw->end(), k.bytes.begin());
  return k;
}

Bytes change_signing_text(std::span<const std::uint8_t> body) {
  return concat(kChangePrefix, body);
}

bool verify_signed_text(std::string_view by, std::string_view prefix,
                        std::span<const std::uint8_t> body,
                        std::span<const std::uint8_t> signature) {
  auto key = decode_signer(by);
  if (!key || signature.size() != crypto_sign_BYTES) return false;
  Bytes text = concat(prefix, body);
  return crypto_sign_verify_detached(signature.data(), text.data(), text.size(),
                                     key->bytes.data()) == 0;
}

Bytes approval_text(const Change& change, std::int64_t until_ms) {
  // The change and its time limit are signed together as "[change,until]", so an approval cannot
  // be reused with a later limit.
  std::string body = "[" + change_json(change) + "," + std::to_string(until_ms) + "]";
  return concat(kApprovalPrefix, as_bytes(body));
}

command::Envelope sign_envelope(const SigningKey& key, std::string_view prefix, Bytes body) {
  command::Envelope e;
  e.by = key.id();
  // The signature must be made before the next line moves the body away; the other way round it
  // would cover an emptied body.
  e.signature = key.sign(concat(prefix, body));
  e.body = std::move(body);
  return e;
}

Command sign_change(const SigningKey& key, std::uint64_t n, const Change& change,
                    std::int64_t now_ms) {
  // With n 7 and now_ms 1000 the body reads "[7,change,1000]", so number and time are covered by
  // the signature too.
  std::string body =
      "[" + std::to_string(n) + "," + change_json(change) + "," + std::to_string(now_ms) + "]";
  return command::Signed{sign_envelope(key, kChangePrefix, Bytes(body.begin(), body.end()))};
}

Command sign_spent(const SigningKey& key, std::uint64_t n, const std::vector<Spent>& list) {
  std::string body = "[" + std::to_string(n) + "," + json::to_json(list) + "]";
  return command::Spent{sign_envelope(key, kSpentPrefix, Bytes(body.begin(), body.end()))};
}

Command sign_plan(const SigningKey& key, Bytes plan) {
  return command::Plan{sign_envelope(key, kPlanPrefix, std::move(plan))};
}

Command sign_ledger_batch(const SigningKey& key, Bytes batch) {
  return command::Batch{sign_envelope(key, kLedgerBatchPrefix, std::move(batch))};
}

}  // namespace tavrin::consensus::state
