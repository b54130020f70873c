// The node key and the cluster key: Ed25519 key pairs from their 32 secret bytes in owner-only files.
#include "tavrin/commands/keys.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/platform/files.hpp"
#include "system_text.hpp"

namespace tavrin::commands {
namespace fs = std::filesystem;
namespace {

void ensure_sodium() {
  static const int ok = sodium_init();
  (void)ok;
}

}  // namespace

SigningKey SigningKey::from_secret(const std::array<std::uint8_t, 32>& secret) {
  ensure_sodium();
  SigningKey k;
  k.secret_ = secret;
  unsigned char full[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(k.public_.data(), full, k.secret_.data());
  sodium_memzero(full, sizeof full);
  return k;
}

SigningKey SigningKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  auto k = from_secret(seed);
  sodium_memzero(seed.data(), seed.size());
  return k;
}

SigningKey::SigningKey(SigningKey&& o) noexcept : secret_(o.secret_), public_(o.public_) {
  sodium_memzero(o.secret_.data(), o.secret_.size());
}
SigningKey& SigningKey::operator=(SigningKey&& o) noexcept {
  secret_ = o.secret_;
  public_ = o.public_;
  sodium_memzero(o.secret_.data(), o.secret_.size());
  return *this;
}
SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::string SigningKey::public_hex() const { return to_hex(public_); }

Result<SigningKey> load_or_create_node_key(const fs::path& path) {
  auto key = network::load_or_create_node_key(path);
  if (!key) return std::unexpected(key.error());
  std::array<std::uint8_t, 32> secret;
  std::copy(key->seed().begin(), key->seed().end(), secret.begin());
  auto signing = SigningKey::from_secret(secret);
  sodium_memzero(secret.data(), secret.size());
  return signing;
}

Result<std::optional<SigningKey>> read_cluster_key(const fs::path& data_dir) {
  fs::path path = data_dir / "cluster.key";
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return std::optional<SigningKey>();
  auto bytes = read_file(path, 1 << 20);
  if (!bytes) return fail(fmt::format("reading cluster.key: {}", system_text(bytes.error())));
  if (bytes->size() != 32) {
    sodium_memzero(bytes->data(), bytes->size());
    return fail("cluster.key: not a key");
  }
  std::array<std::uint8_t, 32> secret;
  std::copy(bytes->begin(), bytes->end(), secret.begin());
  sodium_memzero(bytes->data(), bytes->size());
  auto key = SigningKey::from_secret(secret);
  sodium_memzero(secret.data(), secret.size());
  return std::optional<SigningKey>(std::move(key));
}

Result<void> write_cluster_key(const fs::path& data_dir, const SigningKey& key) {
  auto w = platform::create_owner_only_file(data_dir / "cluster.key", key.secret());
  if (!w) return fail(fmt::format("writing cluster.key: {}", w.error().message));
  return {};
}

}  // namespace tavrin::commands
