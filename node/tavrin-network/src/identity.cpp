// Node keys and ids: Ed25519 by libsodium, and the key file.
#include "tavrin/network/identity.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <fmt/format.h>
#include <optional>

#include "tavrin/common/base32.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/platform/file_head.hpp"

namespace tavrin::network {
namespace fs = std::filesystem;

namespace {

struct SodiumInit {
  // sodium_init gives 1 when the library was already initialised, so only a negative result is a
  // failure. Without a working library no key can be made or checked, and the process stops.
  SodiumInit() {
    if (sodium_init() < 0) std::abort();
  }
};
// The function-local static makes the first call initialise the library, even when threads race,
// and later calls cost next to nothing. Functions that may be the first to use libsodium call this
// before anything else.
void ensure_sodium() { static SodiumInit once; }

// Base32 of either case: the common reader takes upper case only.
std::optional<Bytes> from_base32_either_case(std::string_view text) {
  std::string upper(text);
  // Only a to z are changed, whatever the locale; other characters go to from_base32 as they are,
  // and it decides whether they are acceptable.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto bytes = from_base32(upper);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

Result<NodeId> node_id_from_bytes(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  // The length must be checked first, because the point check reads 32 bytes whatever the span
  // holds.
  if (bytes.size() != 32) return fail(fmt::format("a node id is 32 bytes, not {}", bytes.size()));
  // Beyond the curve equation, this refuses points of small order, points outside the main
  // subgroup and non-canonical encodings, so 32 arbitrary bytes are often not an id.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1)
    return fail("not a valid Ed25519 public key");
  NodeId id;
  std::memcpy(id.bytes.data(), bytes.data(), 32);
  return id;
}

// The keys are raw 32-byte strings, not text: a 64-digit hexadecimal key fails the length check.
// Invalid keys are left out without an error, and duplicates merge in the set.
void add_node_ids(std::set<NodeId>& ids, std::span<const std::string> keys) {
  for (const std::string& key : keys)
    if (auto id =
            node_id_from_bytes({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}))
      ids.insert(*id);
}

Result<NodeId> parse_node_id(std::string_view text) {
  std::optional<Bytes> bytes;
  // The length alone chooses the encoding. 32 bytes are 64 hexadecimal digits, or 256 bits at 5
  // per character, which is 51.2 and so 52 base32 characters. Any other length leaves `bytes`
  // empty and gets the same error as bad digits.
  if (text.size() == 64)
    bytes = from_hex(text);
  else if (text.size() == 52)
    bytes = from_base32_either_case(text);
  if (!bytes) return fail("expected 64 hexadecimal digits or 52 base32 characters");
  return node_id_from_bytes(*bytes);
}

NodeKey NodeKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  NodeKey key = from_seed(seed);
  // from_seed has copied the seed into the key, so this stack copy is wiped rather than left in
  // memory.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// The same seed gives the same id every time, which is why storing the 32 seed bytes is enough to
// keep a node's identity. The expanded secret key is wiped here and derived again by sign.
NodeKey NodeKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  NodeKey key;
  std::memcpy(key.seed_.data(), seed.data(), 32);
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key.id_.bytes.data(), sk, key.seed_.data());
  sodium_memzero(sk, sizeof sk);
  return key;
}

// A copy holds its own seed, so the destructor of one key can wipe its bytes while the others stay
// usable.
NodeKey::NodeKey(const NodeKey& other) : seed_(other.seed_), id_(other.id_) {}
NodeKey& NodeKey::operator=(const NodeKey& other) {
  seed_ = other.seed_;
  id_ = other.id_;
  return *this;
}
NodeKey::~NodeKey() { sodium_memzero(seed_.data(), seed_.size()); }

std::array<std::uint8_t, 64> NodeKey::sign(std::span<const std::uint8_t> message) const {
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  // Derives the secret key from the seed for this one signature; it is wiped again before
  // returning. `pk` is filled only because the call needs somewhere to write it.
  crypto_sign_seed_keypair(pk, sk, seed_.data());
  std::array<std::uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

bool verify_signature(const NodeId& signer, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  ensure_sodium();
  // libsodium takes no signature length and would read 64 bytes regardless, so a shorter span must
  // be turned away here.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     signer.bytes.data()) == 0;
}

namespace {

// The key in the file; none when there is no file.
Result<std::optional<NodeKey>> read_node_key(const fs::path& path) {
  // One byte more than a key, so that a longer file is told apart from a key.
  auto head = platform::read_file_head(path, 33);
  if (!head) {
    // A missing file is a success with no key, which lets the caller create one. Any other read
    // error stays an error, so that an unreadable key is never taken for an absent one and the
    // node does not change its identity.
    if (head.error().is(ErrorKind::NotFound)) return std::optional<NodeKey>{};
    return fail(fmt::format("reading the key: {}", head.error().message));
  }
  // Too short and too long both end here: a longer file shows up as 33 bytes. The bytes are wiped
  // even so, since they may be part of a key.
  if (head->size() != 32) {
    sodium_memzero(head->data(), head->size());
    return fail(fmt::format("{} is not a key", path.string()));
  }
  NodeKey key = NodeKey::from_seed(std::span<const std::uint8_t, 32>(head->data(), 32));
  sodium_memzero(head->data(), head->size());
  return std::optional<NodeKey>(std::move(key));
}

}  // namespace

Result<NodeKey> load_or_create_node_key(const fs::path& path) {
  auto existing = read_node_key(path);
  if (!existing) return std::unexpected(existing.error());
  // Only the absence of a file leads on to generating a key; a damaged or unreadable one has
  // already returned its error.
  if (*existing) return std::move(**existing);

  NodeKey key = NodeKey::generate();
  // A bare file name has no parent and skips this. A directory that already exists keeps its
  // permissions; only a newly made one is narrowed to its owner, before the key is written into
  // it.
  if (path.has_parent_path() && !fs::exists(path.parent_path())) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("creating the key directory: {}", ec.message()));
    fs::permissions(path.parent_path(), fs::perms::owner_all, ec);
  }
  // The link behind a new file never replaces one: when another process made the key meanwhile,
  // that one stays.
  WriteOptions owner_only = kOwnerOnly;
  owner_only.create_parent = false;
  auto written = write_file_new(path, key.seed(), owner_only);
  if (!written) return fail(fmt::format("writing the key: {}", written.error().message));
  // The key is what the file holds, whoever wrote it.
  auto on_disk = read_node_key(path);
  if (!on_disk) return std::unexpected(on_disk.error());
  if (!*on_disk) return fail(fmt::format("writing the key: {} is gone", path.string()));
  // If two processes start together, each generates a key but both return the one on disk, so they
  // agree on the id and keep it after a restart.
  return std::move(**on_disk);
}

}  // namespace tavrin::network
