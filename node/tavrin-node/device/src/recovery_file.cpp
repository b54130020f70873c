// The recovery file: sealing the cluster key with a password, opening it, and its load.
#include "tavrin/device/recovery_file.hpp"

#include <sodium.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>

#include "system_text.hpp"
#include "tavrin/cli/text.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/device/cluster_key.hpp"

namespace tavrin::device {
namespace fs = std::filesystem;
namespace {

// Wrong JSON shape gives the first message, unusable contents the second, and a failed
// authentication the third.
constexpr const char* kNotRecovery = "this is not an Tavrin recovery file";
constexpr const char* kDamaged = "the recovery file is damaged";
constexpr const char* kWrongPassword = "the password is wrong, or the file was changed";

// seal_recovery_file fills this by position, so the order of the fields matters: two swapped
// strings would still compile.
struct Sealed {
  std::uint32_t v = 0;
  std::string cluster, salt, nonce, sealed;
  std::uint32_t rounds = 0;
};

// Fractions, strings and values above 4,294,967,295 give none. The parser keeps literals with a
// minus sign as signed numbers, so -1 reaches the second branch and is refused there.
std::optional<std::uint32_t> u32_of(const nlohmann::json& j) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v <= 0xffffffffu) return static_cast<std::uint32_t>(v);
  } else if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if (v >= 0 && v <= 0xffffffffLL) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

// Checks the shape alone: the six values are present and have the right types. Base64, lengths and
// the password are left to open_recovery_file.
std::optional<Sealed> read_sealed(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the reader takes no byte-order mark
  // The parser keeps one value of a repeated key without an error, so the callback records the
  // keys itself. Depth 1 limits this to the outer object's own keys.
  std::set<std::string> keys;
  bool duplicate = false;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      if (!keys.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(text, callback, false);
  if (j.is_discarded() || duplicate) return std::nullopt;
  const nlohmann::json *v, *cluster, *rounds, *salt, *nonce, *sealed;
  if (j.is_object()) {
    static constexpr const char* kKeys[] = {"v", "cluster", "rounds", "salt", "nonce", "sealed"};
    for (auto k : kKeys)
      if (!j.contains(k)) return std::nullopt;
    v = &j["v"], cluster = &j["cluster"], rounds = &j["rounds"], salt = &j["salt"],
    nonce = &j["nonce"], sealed = &j["sealed"];
  } else if (j.is_array() && j.size() == 6) {
    // The array form has the order of the written file, with `rounds` third, and not the order of
    // the fields in Sealed.
    v = &j[0], cluster = &j[1], rounds = &j[2], salt = &j[3], nonce = &j[4], sealed = &j[5];
  } else {
    return std::nullopt;
  }
  Sealed s;
  auto vv = u32_of(*v), rr = u32_of(*rounds);
  if (!vv || !rr || !cluster->is_string() || !salt->is_string() || !nonce->is_string() ||
      !sealed->is_string())
    return std::nullopt;
  s.v = *vv;
  s.rounds = *rr;
  s.cluster = cluster->get<std::string>();
  s.salt = salt->get<std::string>();
  s.nonce = nonce->get<std::string>();
  s.sealed = sealed->get<std::string>();
  return s;
}

// The layout is fixed by hand, in the order a reader sees; each string goes through nlohmann for
// its quotes and escapes. Doubled braces are fmt's way to write one.
std::string write_sealed(const Sealed& s) {
  auto q = [](const std::string& t) { return nlohmann::json(t).dump(); };
  return fmt::format(
      "{{\n  \"v\": {},\n  \"cluster\": {},\n  \"rounds\": {},\n  \"salt\": {},\n  \"nonce\": "
      "{},\n  \"sealed\": {}\n}}",
      s.v, q(s.cluster), s.rounds, q(s.salt), q(s.nonce), q(s.sealed));
}

}  // namespace

// The same password, salt and rounds give the same key, which is how opening repeats what sealing
// did. The caller owns the returned key and has to wipe it, as both callers here do.
Result<std::array<std::uint8_t, 32>> derive_recovery_key(std::string_view password,
                                                         std::span<const std::uint8_t> salt,
                                                         std::uint32_t rounds) {
  // Zero iterations define no key; the count comes from the file when one is opened, hence this
  // message.
  if (rounds == 0) return fail(kDamaged);
  if (sodium_init() < 0) return fail("sealing failed");
  // PBKDF2-HMAC-SHA-256 (RFC 8018) for one 32-byte block: the keyed state is made once and copied
  // for every iteration.
  crypto_auth_hmacsha256_state keyed;
  crypto_auth_hmacsha256_init(&keyed, reinterpret_cast<const unsigned char*>(password.data()),
                              password.size());
  std::array<std::uint8_t, 32> u{}, key{};
  crypto_auth_hmacsha256_state st = keyed;
  // The number of the output block, 1, as four big-endian bytes; 32 bytes of key need no second
  // block.
  const unsigned char block_index[4] = {0, 0, 0, 1};
  crypto_auth_hmacsha256_update(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, block_index, sizeof block_index);
  crypto_auth_hmacsha256_final(&st, u.data());
  key = u;
  // Starts at 1 because the first round is done above: rounds = 1 returns that value unchanged,
  // and rounds = 3 gives U1 ^ U2 ^ U3.
  for (std::uint32_t i = 1; i < rounds; ++i) {
    st = keyed;
    crypto_auth_hmacsha256_update(&st, u.data(), u.size());
    crypto_auth_hmacsha256_final(&st, u.data());
    for (std::size_t k = 0; k < key.size(); ++k) key[k] ^= u[k];
  }
  // sodium_memzero is not optimised away as a plain memset before the return could be. These
  // buffers hold material derived from the password.
  sodium_memzero(&st, sizeof st);
  sodium_memzero(&keyed, sizeof keyed);
  sodium_memzero(u.data(), u.size());
  return key;
}

// Salt and nonce are drawn anew on each call, so sealing the same key twice with one password
// gives different files.
Result<std::string> seal_recovery_file(const membership::ClusterKey& key,
                                       std::string_view password) {
  // Counts code points, not bytes: 12 accented letters are enough although they take more than 12
  // bytes.
  if (cli::code_points(password) < 12)
    return fail(fmt::format("a recovery password has {} characters at least", 12));
  if (sodium_init() < 0) return fail("the system gave no randomness");
  std::array<std::uint8_t, 16> salt;
  std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce;
  randombytes_buf(salt.data(), salt.size());
  randombytes_buf(nonce.data(), nonce.size());
  std::string cluster = key.id().text();
  auto derived = derive_recovery_key(password, salt, kRecoveryRounds);
  if (!derived) return std::unexpected(derived.error());
  std::array<std::uint8_t, 32 + crypto_aead_chacha20poly1305_ietf_ABYTES> sealed;
  unsigned long long sealed_len = 0;
  // Fetched after the derivation, so that the early return above leaves no copy of the secret
  // behind. It is wiped right after the encryption, before the result is checked.
  SecretKey secret = membership::cluster_key_secret_bytes(key);
  // The cluster's id goes in as associated data: it stays readable in the file, but changing it
  // there makes the decryption fail.
  int rc = crypto_aead_chacha20poly1305_ietf_encrypt(
      sealed.data(), &sealed_len, secret.bytes.data(), secret.bytes.size(),
      reinterpret_cast<const unsigned char*>(cluster.data()), cluster.size(), nullptr, nonce.data(),
      derived->data());
  sodium_memzero(secret.bytes.data(), secret.bytes.size());
  sodium_memzero(derived->data(), derived->size());
  if (rc != 0 || sealed_len != sealed.size()) return fail("sealing failed");
  Sealed s{1, cluster, to_base64(salt), to_base64(nonce), to_base64(sealed), kRecoveryRounds};
  return write_sealed(s);
}

// The steps run from shape to contents to password, and the key is returned only if its own id
// matches the one in the file.
Result<membership::ClusterKey> open_recovery_file(std::span<const std::uint8_t> file,
                                                  std::string_view password) {
  auto s = read_sealed(file);
  if (!s) return fail(kNotRecovery);
  auto salt = from_base64(s->salt);
  // Each decoding runs only if the one before it worked, so a single check below covers all three.
  auto nonce = salt ? from_base64(s->nonce) : std::nullopt;
  auto sealed = nonce ? from_base64(s->sealed) : std::nullopt;
  if (!salt || !nonce || !sealed) return fail(kDamaged);
  // The decrypt call takes a bare pointer and reads 12 bytes from it, so a shorter nonce would be
  // read past its end.
  if (nonce->size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES) return fail(kDamaged);
  auto derived = derive_recovery_key(password, *salt, s->rounds);
  if (!derived) return std::unexpected(derived.error());
  // Has to come before the subtraction below, which would wrap for fewer than 16 bytes and ask for
  // a huge buffer.
  if (sealed->size() < crypto_aead_chacha20poly1305_ietf_ABYTES) return fail(kWrongPassword);
  Bytes plain(sealed->size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long plain_len = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
      plain.data(), &plain_len, nullptr, sealed->data(), sealed->size(),
      reinterpret_cast<const unsigned char*>(s->cluster.data()), s->cluster.size(), nonce->data(),
      derived->data());
  sodium_memzero(derived->data(), derived->size());
  // The tag cannot tell a wrong password from altered bytes, so one message names both.
  if (rc != 0) return fail(kWrongPassword);
  // The contents are authentic here but have the wrong length for a key; the copy below relies on
  // exactly 32 bytes.
  if (plain_len != 32) {
    sodium_memzero(plain.data(), plain.size());
    return fail(kDamaged);
  }
  std::array<std::uint8_t, 32> secret;
  std::copy(plain.begin(), plain.begin() + 32, secret.begin());
  sodium_memzero(plain.data(), plain.size());
  auto key = membership::ClusterKey::from_secret(secret);
  sodium_memzero(secret.data(), secret.size());
  if (key.id().text() != s->cluster) return fail(kDamaged);
  return key;
}

// Nothing is written until the file has opened and its cluster has been matched with this
// device's.
Result<void> load_recovery_file(const fs::path& data_dir, std::span<const std::uint8_t> file,
                                std::string_view password, const StateAccess& state) {
  auto key = open_recovery_file(file, password);
  if (!key) return std::unexpected(key.error());
  // Both functions must be set by the caller; an empty one would throw when called.
  if (!state.open || !state.cluster_id)
    return fail(ErrorKind::NotBuilt,
                "this program has no state store yet: the recovery file cannot be loaded");
  if (auto o = state.open(data_dir); !o) return o;
  auto cluster = state.cluster_id(data_dir);
  if (!cluster) return std::unexpected(cluster.error());
  // `cluster` has two layers: an error when the read failed, and an empty value when the device
  // has no cluster.
  if (!*cluster)
    return fail("this device belongs to no cluster: join it first, then load the recovery file");
  if (**cluster != key->id()) return fail("the recovery file is for another cluster");
  if (auto w = write_cluster_key(data_dir, *key); !w) return w;
  // An empty marker file, written after the key, so its presence means that the key was written
  // first.
  auto m = write_file_atomic(data_dir / "recovered", std::string_view());
  if (!m) return fail(system_text(m.error()));
  return {};
}

}  // namespace tavrin::device
