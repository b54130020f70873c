// The model-serving API on the local network: its port, its kept certificate and its routes.
#include "tavrin/service/node/lan_api.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tavrin/api/address_ranges.hpp"
#include "tavrin/api/guard.hpp"
#include "tavrin/api/server.hpp"
#include "tavrin/commands/guard.hpp"
#include "tavrin/common/constant_time.hpp"
#include "tavrin/common/files.hpp"

namespace tavrin::service::node {
namespace {

namespace asio = boost::asio;
namespace http = api::http;
namespace fs = std::filesystem;

constexpr std::string_view kCertificateFile = "office.crt.der";
constexpr std::string_view kKeyFile = "office.key.der";
constexpr std::string_view kFingerprintFile = "office.fingerprint";
// Far above any certificate or key of ours; a larger file is not one.
constexpr std::uint64_t kFileLimit = 64 * 1024;
// Ten years of 365 days. In seconds that is 3650 * 86400 = 315360000, which still fits a 32-bit
// long.
constexpr long kValidDays = 3650;

struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCertificate {
  void operator()(X509* c) const { X509_free(c); }
};
struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using CertificatePtr = std::unique_ptr<X509, FreeCertificate>;
using BioPtr = std::unique_ptr<BIO, FreeBio>;

std::string sha256_hex(const Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return to_hex(std::span<const std::uint8_t>(digest, size));
}

// The host name when it is a name a certificate may carry.
std::optional<std::string> dns_host_name() {
  // The array starts zeroed and gethostname is offered one byte less, so even a name cut short
  // ends in a zero byte.
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return std::nullopt;
  std::string n(name);
  // The name is pasted into a comma-separated list of names for the certificate, where a comma or
  // colon inside it would change how the list reads.
  const bool fits = std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  // Both of these names are already in the certificate's list, so the host name would only repeat
  // them.
  if (!fits || n == "localhost" || n == "tavrin.local") return std::nullopt;
  return n;
}

// The OpenSSL i2d functions are called twice: with a null target to learn the length, then to
// write. The second call moves p past the end of the data, which is why p is separate from the
// buffer. Failure to size the object gives empty bytes, which make_certificate checks for.
template <class Encode, class T>
Bytes der_of(Encode encode, T* object) {
  const int size = encode(object, nullptr);
  if (size <= 0) return {};
  Bytes out(static_cast<std::size_t>(size));
  unsigned char* p = out.data();
  encode(object, &p);
  return out;
}

// Makes a fresh P-256 key and a certificate signed with that same key, its issuer being its own
// subject. Nothing is written to disk here; office_certificate does that.
Result<OfficeCertificate> make_certificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertificatePtr cert(X509_new());
  if (!key || !cert) return fail("the certificate of the local network's API: no key could be made");
  // The version field counts from zero, so 2 means X.509 version 3, the one that may carry
  // extensions such as the list of names.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) return fail("the certificate of the local network's API: no randomness");
  // With the top bit clear the serial stays positive within its 16 bytes; a first byte of 0xff
  // becomes 0x7f. Otherwise DER would need a leading zero byte, making it 17.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  // Writes into the certificate's own serial number, so the returned pointer is not ours to free.
  // The big number is freed before the null check so that the failure path does not leak it.
  ASN1_INTEGER* number = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (number == nullptr) return fail("the certificate of the local network's API: no serial number");
  // Validity starts an hour in the past, so a caller whose clock runs a little behind does not
  // find the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavrin.local"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  std::string names = "DNS:tavrin.local,DNS:localhost";
  if (auto host = dns_host_name()) names += ",DNS:" + *host;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
  if (san == nullptr) return fail("the certificate of the local network's API: its names do not read");
  // The certificate takes a copy of the extension, so ours is freed right after.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // The signature covers the fields set above, so signing has to come after the last of them.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return fail("the certificate of the local network's API could not be signed");
  OfficeCertificate out;
  out.certificate_der = der_of(i2d_X509, cert.get());
  out.key_der = der_of(i2d_PrivateKey, key.get());
  if (out.certificate_der.empty() || out.key_der.empty())
    return fail("the certificate of the local network's API could not be written");
  out.fingerprint = sha256_hex(out.certificate_der);
  return out;
}

KeyPtr read_key(const Bytes& der) {
  // d2i moves the pointer it is given, so it gets a local one. Bytes that do not parse give a null
  // KeyPtr, which callers must check.
  const unsigned char* p = der.data();
  return KeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

CertificatePtr read_certificate(const Bytes& der) {
  const unsigned char* p = der.data();
  return CertificatePtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The kept files, when they are whole and belong together.
std::optional<OfficeCertificate> kept_certificate(const fs::path& data) {
  auto cert = read_file(data / kCertificateFile, kFileLimit);
  auto key = read_file(data / kKeyFile, kFileLimit);
  if (!cert || !key) return std::nullopt;
  auto x509 = read_certificate(*cert);
  auto pkey = read_key(*key);
  if (!x509 || !pkey || X509_check_private_key(x509.get(), pkey.get()) != 1) return std::nullopt;
  return OfficeCertificate{std::move(*cert), std::move(*key), sha256_hex(*cert)};
}

// Every request must carry the key, as "Authorization: Bearer <key>" or "x-api-key".
api::Layer key_layer(std::string key) {
  // Shared, so the handlers and running requests refer to one stored key.
  auto wanted = std::make_shared<const std::string>(std::move(key));
  return [wanted](api::Handler next) -> api::Handler {
    return [wanted, next = std::move(next)](api::Request request) -> asio::awaitable<api::Response> {
      const auto presented = api::presented_key(request);
      // A missing key and a wrong one get the same 401 answer.
      if (!presented || !same_bytes(*presented, *wanted))
        co_return api::guard_refusal(401, "this API wants its key", "authentication_error");
      auto answer = next(std::move(request));
      co_return co_await std::move(answer);
    };
  };
}

// Only callers of the local network's ranges are answered.
api::Layer local_network_layer() {
  return [](api::Handler next) -> api::Handler {
    return [next = std::move(next)](api::Request request) -> asio::awaitable<api::Response> {
      if (!api::address_in_ranges(std::span<const std::string_view>(kLanSourceRanges), request.peer.address()))
        co_return api::guard_refusal(403, "this API answers callers on the local network only", "permission_error");
      auto answer = next(std::move(request));
      co_return co_await std::move(answer);
    };
  };
}

}  // namespace

// Accepts decimal digits after at most one plus sign: "+8443" gives 8443, while "+", "80a" and
// "65536" give nothing. Checking the limit at each digit keeps port at or below 655359 before the
// test, so a long text cannot overflow it. "0" is accepted as port 0.
std::optional<std::uint16_t> lan_api_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// A kept pair is reused, so callers go on seeing the same certificate. If either file is missing,
// does not parse or does not match the other, a new pair is made and written over both.
Result<OfficeCertificate> office_certificate(const fs::path& data) {
  if (auto kept = kept_certificate(data)) return std::move(*kept);
  auto made = make_certificate();
  if (!made) return std::unexpected(made.error());
  // The key first and to its owner only: a certificate on disk always has its key beside it.
  if (auto w = write_file_atomic(data / kKeyFile, made->key_der, kOwnerOnly); !w) return std::unexpected(w.error());
  if (auto w = write_file_atomic(data / kCertificateFile, made->certificate_der); !w) return std::unexpected(w.error());
  // Written only alongside a newly made pair; kept_certificate does not read this file back.
  if (auto w = write_file_atomic(data / kFingerprintFile, made->fingerprint + "\n"); !w)
    return std::unexpected(w.error());
  return made;
}

std::string office_certificate_pem(const OfficeCertificate& certificate) {
  return commands::certificate_pem(certificate.certificate_der);
}

Result<std::shared_ptr<asio::ssl::context>> office_tls_context(const OfficeCertificate& certificate) {
  // The key is kept as DER, while the server context is given PEM text, so it is converted in
  // memory.
  auto key = read_key(certificate.key_der);
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("the key of the local network's API does not read");
  char* text = nullptr;
  // text points into the BIO's own buffer, so the bytes are copied out while bio still lives.
  const long size = BIO_get_mem_data(bio.get(), &text);
  std::string key_pem(text, static_cast<std::size_t>(size));
  auto context = api::tls_server_context(office_certificate_pem(certificate), key_pem);
  // Wiped only once the context has been built from it.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  return context;
}

api::Router lan_api_router(api::Router model_routes, std::string key, std::string certificate_pem) {
  // The router's own 404 and 405 answers ask for the key too.
  model_routes.layer(key_layer(std::move(key)), true);
  auto pem = std::make_shared<const std::string>(std::move(certificate_pem));
  for (http::verb method : {http::verb::get, http::verb::head}) {
    model_routes.route(method, "/certificate.pem", [pem, method](api::Request) -> asio::awaitable<api::Response> {
      co_return api::Response::text(200, "application/x-pem-file", method == http::verb::head ? std::string() : *pem);
    });
  }
  model_routes.layer(local_network_layer(), true);
  return model_routes;
}

Result<std::unique_ptr<api::HttpServer>> start_lan_api(asio::any_io_executor executor, const fs::path& data,
                                                       api::Router model_routes) {
  const char* port_text = std::getenv("TAVRIN_LAN_API_PORT");
  const char* key = std::getenv("TAVRIN_API_KEY");
  // A missing port or key turns this API off: the result is a success holding a null pointer, so
  // the caller must test the pointer as well as the error. An unreadable port, below, is treated
  // the same way.
  if (port_text == nullptr || key == nullptr || *key == '\0') return std::unique_ptr<api::HttpServer>();
  const auto port = lan_api_port(port_text);
  if (!port) return std::unique_ptr<api::HttpServer>();
  // The certificate and TLS context come before the listener, so a failure in either leaves the
  // port unopened.
  auto certificate = office_certificate(data);
  if (!certificate) return std::unexpected(certificate.error());
  auto tls = office_tls_context(*certificate);
  if (!tls) return std::unexpected(tls.error());
  // Listens on every IPv4 address of the device; narrowing to the local network happens per
  // request, in local_network_layer.
  auto listener = api::HttpServer::listen(executor, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), *port));
  if (!listener) return std::unexpected(listener.error());
  api::ServerOptions options;
  options.tls = std::move(*tls);
  return api::HttpServer::serve(std::move(*listener),
                                lan_api_router(std::move(model_routes), key, office_certificate_pem(*certificate)),
                                std::move(options));
}

}  // namespace tavrin::service::node
