/*
 * Lets an inviter check that a joining device knows a ticket's secret, and derives the symbols
 * that people compare on both screens. The joiner's proof is a hash bound to the secret and its
 * own node id; Invitation recomputes it and, under one mutex, either takes a use or counts a wrong
 * attempt. The ticket and the waiting time do not change after construction, so they are read
 * without the lock. The symbols come from a separate hash over both ids and the secret.
 */
#include "tavrin/membership/invitation.hpp"

#include <blake3.h>
#include <sodium.h>

#include <boost/endian/conversion.hpp>
#include <memory>

namespace tavrin::membership {

namespace {

struct Emoji {
  const char* emoji;
  const char* name;
};

// The emoji list of the Matrix short authentication string verification, in its order.
constexpr Emoji kSymbols[64] = {
    {"🐶", "Dog"},       {"🐱", "Cat"},        {"🦁", "Lion"},      {"🐎", "Horse"},
    {"🦄", "Unicorn"},   {"🐷", "Pig"},        {"🐘", "Elephant"},  {"🐰", "Rabbit"},
    {"🐼", "Panda"},     {"🐓", "Rooster"},    {"🐧", "Penguin"},   {"🐢", "Turtle"},
    {"🐟", "Fish"},      {"🐙", "Octopus"},    {"🦋", "Butterfly"}, {"🌷", "Flower"},
    {"🌳", "Tree"},      {"🌵", "Cactus"},     {"🍄", "Mushroom"},  {"🌏", "Globe"},
    {"🌙", "Moon"},      {"☁️", "Cloud"},       {"🔥", "Fire"},      {"🍌", "Banana"},
    {"🍎", "Apple"},     {"🍓", "Strawberry"}, {"🌽", "Corn"},      {"🍕", "Pizza"},
    {"🎂", "Cake"},      {"❤️", "Heart"},       {"😀", "Smiley"},    {"🤖", "Robot"},
    {"🎩", "Hat"},       {"👓", "Glasses"},    {"🔧", "Spanner"},   {"🎅", "Santa"},
    {"👍", "Thumbs up"}, {"☂️", "Umbrella"},    {"⌛", "Hourglass"}, {"⏰", "Clock"},
    {"🎁", "Gift"},      {"💡", "Light bulb"}, {"📕", "Book"},      {"✏️", "Pencil"},
    {"📎", "Paperclip"}, {"✂️", "Scissors"},    {"🔒", "Lock"},      {"🔑", "Key"},
    {"🔨", "Hammer"},    {"☎️", "Telephone"},   {"🏁", "Flag"},      {"🚂", "Train"},
    {"🚲", "Bicycle"},   {"✈️", "Aeroplane"},   {"🚀", "Rocket"},    {"🏆", "Trophy"},
    {"⚽", "Ball"},      {"🎸", "Guitar"},     {"🎺", "Trumpet"},   {"🔔", "Bell"},
    {"⚓", "Anchor"},    {"🎧", "Headphones"}, {"📁", "Folder"},    {"📌", "Pin"},
};

// The index must be below 64, which the masks in symbols_of_hash_prefix ensure. Reordering the
// table would make devices show different symbols for the same hash.
v1::SasSymbol symbol(unsigned index) {
  return v1::SasSymbol{.emoji = kSymbols[index].emoji, .name = kSymbols[index].name};
}

}  // namespace

// Works in two steps: the context text and the secret give a key, and the hash under that key
// covers the node id. A proof made for one node id therefore does not match for another.
JoinProof join_proof(std::span<const std::uint8_t, 16> secret, const NodeId& node_id) {
  std::uint8_t key[BLAKE3_KEY_LEN];
  blake3_hasher h;
  blake3_hasher_init_derive_key_raw(&h, kJoinProofContext.data(), kJoinProofContext.size());
  blake3_hasher_update(&h, secret.data(), secret.size());
  blake3_hasher_finalize(&h, key, sizeof key);
  blake3_hasher_init_keyed(&h, key);
  blake3_hasher_update(&h, node_id.bytes.data(), node_id.bytes.size());
  JoinProof proof{};
  blake3_hasher_finalize(&h, proof.data(), proof.size());
  // A plain memset of an array that is about to go out of scope may be optimized away;
  // sodium_memzero is not.
  sodium_memzero(key, sizeof key);
  return proof;
}

Invitation::Invitation(Ticket ticket, std::chrono::milliseconds wait, std::uint32_t uses)
    : ticket_(std::move(ticket)), wait_(wait) {
  // An invitation starts with at least one use, so 0 is taken as 1.
  state_.uses_left = uses == 0 ? 1 : uses;
}

InvitationState Invitation::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<std::string> Invitation::verify_join_proof(const NodeId& joiner,
                                                         std::span<const std::uint8_t> proof,
                                                         std::int64_t now_unix_ms) {
  // Held from the checks to the counter change, so two connections cannot both take the last use.
  std::lock_guard lock(mutex_);
  // The order decides which refusal is given: a used-up ticket reads as in use even when it has
  // also expired. These three refusals leave the counters as they are.
  if (state_.uses_left == 0) return std::string(kRefusedInUse);
  if (state_.wrong_attempts >= 3) return std::string(kRefusedVoided);
  if (now_unix_ms >= ticket_.expires_unix_ms) return std::string(kRefusedExpired);
  // A proof of the wrong length never reaches the comparison, but it counts as a wrong attempt
  // too.
  const JoinProof expected = join_proof(ticket_.one_time_secret, joiner);
  // sodium_memcmp compares all 32 bytes whatever they hold.
  const bool match =
      proof.size() == expected.size() && sodium_memcmp(proof.data(), expected.data(), 32) == 0;
  if (match) {
    --state_.uses_left;
    return std::nullopt;
  }
  // Three wrong proofs void the ticket for everyone, whoever sent them; a correct one in between
  // does not reset the count.
  ++state_.wrong_attempts;
  return std::string(kRefusedWrongSecret);
}

// Mirrors the three checks of verify_join_proof, so the limits must change together. The answer
// can be outdated once the lock is released.
bool Invitation::is_open(std::int64_t now_unix_ms) const {
  std::lock_guard lock(mutex_);
  return state_.uses_left != 0 && state_.wrong_attempts <= 2 &&
         now_unix_ms < ticket_.expires_unix_ms;
}

std::string Invitation::debug_text() const {
  // state() takes the mutex itself, so it must not be held here: std::mutex is not recursive.
  const InvitationState now = state();
  return "Invitation { ticket: " + ticket_.debug_text() +
         ", state: Mutex { data: InvitationState { uses_left: " + std::to_string(now.uses_left) +
         ", wrong_attempts: " + std::to_string(now.wrong_attempts) +
         " } }, wait: " + std::to_string(wait_.count()) + "ms }";
}

std::unique_ptr<Invitation> new_invitation_state(Ticket ticket) {
  // Invitation holds a mutex and can be neither copied nor moved, so it is handed over by pointer.
  return std::make_unique<Invitation>(std::move(ticket), std::chrono::seconds(120), 1);
}

v1::JoinResponse new_join_error(std::string reason) {
  v1::JoinResponse r;
  r.accepted = false;
  r.reason = std::move(reason);
  return r;
}

std::array<v1::SasSymbol, 4> symbols_of_hash_prefix(std::uint8_t h0, std::uint8_t h1,
                                                    std::uint8_t h2) {
  const std::uint8_t prefix[3] = {h0, h1, h2};
  const std::uint32_t v = boost::endian::load_big_u24(prefix);
  // Cuts 24 bits into four indexes of six bits, highest first. Bytes 1, 2, 3 give v = 66051 and
  // the indexes 0, 16, 8, 3: Dog, Tree, Panda, Horse.
  return {symbol((v >> 18) & 63), symbol((v >> 12) & 63), symbol((v >> 6) & 63), symbol(v & 63)};
}

std::array<v1::SasSymbol, 4> short_auth_symbols(const NodeId& inviter, const NodeId& joiner,
                                                std::span<const std::uint8_t, 16> secret) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, kSymbolsPrefix.data(), kSymbolsPrefix.size());
  // Both devices must feed the ids in this order, inviter first; swapped ids give a different
  // hash.
  blake3_hasher_update(&h, inviter.bytes.data(), inviter.bytes.size());
  blake3_hasher_update(&h, joiner.bytes.data(), joiner.bytes.size());
  blake3_hasher_update(&h, secret.data(), secret.size());
  std::uint8_t out[3];
  blake3_hasher_finalize(&h, out, sizeof out);
  return symbols_of_hash_prefix(out[0], out[1], out[2]);
}

std::string symbols_line(const std::array<v1::SasSymbol, 4>& symbols) {
  std::string line;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i) line += "   ";
    line += symbols[i].emoji + " " + symbols[i].name;
  }
  return line;
}

}  // namespace tavrin::membership
