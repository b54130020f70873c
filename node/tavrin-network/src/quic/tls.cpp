// TLS of the endpoint: the node's certificate, the peer check and the session set-up.
#include "quic/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstring>
#include <fmt/format.h>

#include "quic/connection.hpp"

namespace tavrin::network::detail {
namespace {

// The key exchange costs most of a handshake's time. A client offers X25519 alone, so it makes one
// key share, the cheapest; a server takes X25519 first and still the other usual groups, for a
// client that offers those.
constexpr char kClientPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-GROUP-ALL:+GROUP-X25519";
constexpr char kServerPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-GROUP-ALL:+GROUP-X25519:+GROUP-"
    "SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1:+GROUP-X448:+GROUP-FFDHE2048:+GROUP-FFDHE3072";

// The certificate check of both sides: the key in the peer's certificate is its node id.
int verify_peer_cb(gnutls_session_t session) {
  // The session pointer is the connection reference that setup_tls() stores, not the ConnState
  // itself. A nonzero return from this callback fails the handshake, and verify_error keeps the
  // reason where there is one to tell.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnState*>(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) {
    c->verify_error = "the peer showed no certificate";
    return -1;
  }
  gnutls_pubkey_t pk;
  if (gnutls_pubkey_init(&pk) < 0) return -1;
  NodeId id;
  bool ok = false;
  // The first entry is the peer's own certificate. It serves as the carrier of the key, and the
  // TLS 1.3 handshake signature proves that the peer holds the private half.
  if (gnutls_pubkey_import_x509_raw(pk, &certs[0], GNUTLS_X509_FMT_DER, 0) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{};
    if (gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0) >= 0) {
      // A node id is the raw 32-byte Ed25519 public key, so curve and length must both match
      // before the copy. GnuTLS allocated x.data, which is why it is freed whether or not they
      // match.
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        std::memcpy(id.bytes.data(), x.data, 32);
        ok = true;
      }
      gnutls_free(x.data);
    }
  }
  gnutls_pubkey_deinit(pk);
  if (!ok) {
    c->verify_error = "the peer's certificate holds no Ed25519 key";
    return -1;
  }
  // Both expectations are optional. Where neither is set, any Ed25519 key is accepted and the
  // caller learns from remote_id who connected; remote_id is written only after both checks pass.
  if (c->expected_id && *c->expected_id != id) {
    c->verify_error =
        fmt::format("the peer proved the key {} instead of the dialled one", id.short_text());
    return -1;
  }
  if (c->relay_peer && *c->relay_peer != id) {
    c->verify_error = "the peer's key differs from the one its relay named";
    return -1;
  }
  c->remote_id = id;
  return 0;
}

// GnuTLS serves at most eight protocols a session, and an endpoint may serve more. So the server
// names no protocols up front: before the ClientHello is read, this picks the first protocol the
// client offers that the endpoint serves and makes it the session's only one. A client that
// offers none we serve gets no protocol, which the handshake's own check then refuses.
constexpr unsigned kAlpnExtension = 16;

// Carries the connection into the extension parser and the picked name back out. An empty `chosen`
// means that no offered protocol is served.
struct AlpnChoice {
  ConnState* conn;
  std::string chosen;
};

// The list is a two-byte length, then names that each follow a length byte. For "ab" and "xyz" the
// length is 3 + 4 = 7, so `end` is 9 and the names start at offsets 3 and 6. A malformed list ends
// the search without an error, leaving the message for GnuTLS to judge.
int read_client_alpns(void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) {
  if (tls_id != kAlpnExtension) return 0;
  auto* choice = static_cast<AlpnChoice*>(ctx);
  if (size < 2) return 0;
  std::size_t listed = (std::size_t{data[0]} << 8) | data[1];
  if (listed > size - 2) return 0;
  std::size_t at = 2, end = 2 + listed;
  // The first served name stops the loop, so the client's order of preference decides.
  while (at < end && choice->chosen.empty()) {
    std::size_t len = data[at++];
    // `at` has already passed the length byte and is at most `end`, so the subtraction can't wrap.
    // A name that would run past the list is not read.
    if (len == 0 || len > end - at) break;
    std::string_view name(reinterpret_cast<const char*>(data + at), len);
    if (choice->conn->host && choice->conn->host->serves(name)) choice->chosen.assign(name);
    at += len;
  }
  return 0;
}

int choose_alpn_hook(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                     const gnutls_datum_t* msg) {
  // The choice has to be made before GnuTLS processes the ClientHello, since it matches the
  // protocols while reading that message. Other hook calls pass through.
  if (htype != GNUTLS_HANDSHAKE_CLIENT_HELLO || when != GNUTLS_HOOK_PRE || !incoming || !msg)
    return 0;
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  AlpnChoice choice{static_cast<ConnState*>(ref->user_data), {}};
  if (gnutls_ext_raw_parse(&choice, read_client_alpns, msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO) <
      0)
    return 0;
  if (choice.chosen.empty()) return 0;
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(choice.chosen.data()),
                       static_cast<unsigned>(choice.chosen.size())};
  // GnuTLS copies the name.
  if (gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY) < 0)
    return GNUTLS_E_INTERNAL_ERROR;
  return 0;
}

}  // namespace

// `pkey` and `crt` are temporary and freed on success and failure alike. `cred` is freed by
// tls_fail() until the returned object takes it over.
Result<Credentials> Credentials::make(const NodeKey& key, std::time_t now) {
  gnutls_x509_privkey_t pkey = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  auto cleanup = [&] {
    if (pkey) gnutls_x509_privkey_deinit(pkey);
    if (crt) gnutls_x509_crt_deinit(crt);
  };
  auto tls_fail = [&](const char* step, int rv) {
    cleanup();
    if (cred) gnutls_certificate_free_credentials(cred);
    return fail(fmt::format("{} ({})", step, gnutls_strerror(rv)));
  };
  int rv = gnutls_x509_privkey_init(&pkey);
  if (rv < 0) return tls_fail("the node key", rv);
  gnutls_datum_t x{const_cast<unsigned char*>(key.id().bytes.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key.seed().data()), 32};
  if ((rv = gnutls_x509_privkey_import_ecc_raw(pkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) <
      0)
    return tls_fail("the node key", rv);
  if ((rv = gnutls_x509_crt_init(&crt)) < 0) return tls_fail("the certificate", rv);
  std::uint8_t serial[8];
  randombytes_buf(serial, sizeof serial);
  // A certificate serial must be a positive integer. Clearing the top bit of the first byte, say
  // 0xff to 0x7f, keeps the encoded number from reading as negative.
  serial[0] &= 0x7f;
  // The chain stops at the first failing step with its code in `rv`. Signing comes last because
  // the signature covers the fields set before it; the certificate is its own issuer. Ed25519
  // signatures go with SHA-512 in GnuTLS.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 20 * 365 * 24 * 3600LL)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "tavrin node", 11)) <
          0 ||
      (rv = gnutls_x509_crt_set_key(crt, pkey)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, pkey, GNUTLS_DIG_SHA512, 0)) < 0)
    return tls_fail("the certificate", rv);
  if ((rv = gnutls_certificate_allocate_credentials(&cred)) < 0)
    return tls_fail("the credentials", rv);
  if ((rv = gnutls_certificate_set_x509_key(cred, &crt, 1, pkey)) < 0)
    return tls_fail("the credentials", rv);
  gnutls_certificate_set_verify_function(cred, verify_peer_cb);
  // The credentials hold their own copies of the certificate and key, so the originals can go now.
  cleanup();
  Credentials out;
  out.cred_.reset(cred);
  return out;
}

// Needs c.conn, c.is_server and, for a client, c.wanted_alpn to be set already. If gnutls_init()
// fails, c.tls is null; after a later failure the session stays in c.tls and is not freed here.
Result<void> setup_tls(ConnState& c, gnutls_certificate_credentials_t cred) {
  // QUIC does without the EndOfEarlyData message of TLS 1.3, so GnuTLS is told to leave it out.
  int flags = (c.is_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&c.tls, flags) < 0) {
    c.tls = nullptr;
    return fail("TLS session");
  }
  int rv = c.is_server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                       : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return fail("TLS session");
  if (gnutls_priority_set_direct(c.tls, c.is_server ? kServerPriority : kClientPriority, nullptr) <
      0)
    return fail("TLS priorities");
  if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred) < 0)
    return fail("TLS credentials");
  // ngtcp2's GnuTLS helper reads this pointer as an ngtcp2_crypto_conn_ref, and so do
  // verify_peer_cb() and choose_alpn_hook(). Storing the ConnState directly would break all three.
  gnutls_session_set_ptr(c.tls, &c.ref);
  if (c.is_server) {
    // A GnuTLS server asks for no client certificate by default. Without this request a client
    // could finish the handshake without naming its node id.
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                       choose_alpn_hook);
  } else {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(c.wanted_alpn.data()),
                         static_cast<unsigned>(c.wanted_alpn.size())};
    // Mandatory makes the handshake fail if the server doesn't agree to this one protocol, rather
    // than go on with none.
    if (gnutls_alpn_set_protocols(c.tls, &proto, 1, GNUTLS_ALPN_MANDATORY) < 0)
      return fail("TLS protocols");
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

}  // namespace tavrin::network::detail
