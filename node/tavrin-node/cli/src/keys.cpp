/*
 * Makes, loads, moves and wipes the 32-byte seeds behind Ed25519 signing keys. Generation and both
 * readers end in from_secret, which derives the public half from the seed, so the two halves
 * agree. The node key comes through the net library's loader. The cluster key is the raw 32 bytes
 * of cluster.key in the data directory, and it is written only where no such file exists. Local
 * copies of a seed are overwritten with zeros once they have been used.
 */
#include "tavrin/cli/keys.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/net/identity.hpp"

namespace tavrin::cli {
namespace fs = std::filesystem;
namespace {

void ensure_sodium() {
  static const int ok = sodium_init();
  (void)ok;
}

// Creates the file new with owner-only rights and writes all bytes; on failure nothing is left.
Result<void> create_new_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  // O_EXCL refuses a path that already exists, so a key in place is never replaced. The mode keeps
  // others out from the moment the file appears.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink can change errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return fail(why);
    }
    // write may take fewer bytes than asked; the next round starts at the first byte left.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(path.c_str());
    return fail(why);
  }
  return {};
}

// The system's text of a failed read.
std::string system_text(const Error& e) { return e.os_error != 0 ? std::strerror(e.os_error) : e.message; }

}  // namespace

SigningKey SigningKey::from_secret(const std::array<std::uint8_t, 32>& secret) {
  ensure_sodium();
  SigningKey k;
  k.secret_ = secret;
  unsigned char full[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(k.public_.data(), full, k.secret_.data());
  // The expanded key begins with the seed, so this stack copy is wiped too.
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

// Moving an array only copies it, so the source's secret is wiped by hand; its public half stays
// behind.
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
  auto key = net::load_or_create_node_key(path);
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
  // A missing file is a normal answer: success with an empty optional. If the lookup itself fails,
  // ec is set and the read below decides.
  if (!fs::exists(path, ec) && !ec) return std::optional<SigningKey>();
  auto bytes = read_file(path, 1 << 20);
  if (!bytes) return fail(fmt::format("reading cluster.key: {}", system_text(bytes.error())));
  if (bytes->size() != 32) {
    // A file of the wrong length may still hold key material.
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
  auto w = create_new_file(data_dir / "cluster.key", key.secret().data(), key.secret().size());
  if (!w) return fail(fmt::format("writing cluster.key: {}", w.error().message));
  return {};
}

}  // namespace tavrin::cli
