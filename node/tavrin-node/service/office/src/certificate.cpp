// The office certificate: made once, kept in the data folder, and turned into a TLS configuration.
#include "tavrin/service/office/certificate.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tavrin/api/server.hpp"
#include "tavrin/common/files.hpp"

namespace tavrin::service::office {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Far above any certificate or key of ours; a larger file is not one.
constexpr std::uint64_t kFileLimit = 64 * 1024;
// Ten years of 365 days. make_certificate multiplies it by 86400, and the 315,360,000 seconds that
// result still fit a 32-bit long.
constexpr long kValidDays = 3650;

// The three deleters let every early return below release its OpenSSL objects; unique_ptr does not
// call them on null.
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

// The buffer has room for OpenSSL's largest digest, and EVP_Digest reports how much of it was
// used: 32 bytes for SHA-256, so 64 digits come out.
std::string sha256_hex(const Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return to_hex(std::span<const std::uint8_t>(digest, size));
}

// The computer's name, lower-cased, from HOSTNAME or else COMPUTERNAME, when it is a name a
// certificate may carry.
std::optional<std::string> computer_name() {
  // COMPUTERNAME is read only when HOSTNAME is unset. A HOSTNAME that is set but empty gives no
  // name at all.
  const char* name = std::getenv("HOSTNAME");
  if (name == nullptr) name = std::getenv("COMPUTERNAME");
  if (name == nullptr || *name == '\0') return std::nullopt;
  std::string n(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(n.begin(), n.end(), n.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The name is later joined into a comma-separated list that OpenSSL parses, so a comma or colon
  // in it would change that list. "Office-PC" passes as "office-pc"; "my_pc" is dropped for its
  // underscore.
  const bool fits = std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  // These two names are in the certificate already, so repeating them would only make duplicates.
  if (!fits || n == "localhost" || n == "tavrin.local") return std::nullopt;
  return n;
}

// Encodes in two passes: with a null target the i2d function only returns the size, then it
// writes. Empty bytes mean that the object could not be encoded.
template <class Encode, class T>
Bytes der_of(Encode encode, T* object) {
  const int size = encode(object, nullptr);
  if (size <= 0) return {};
  Bytes out(static_cast<std::size_t>(size));
  // The encoder moves the pointer it is given past what it wrote, so it gets a copy.
  unsigned char* p = out.data();
  encode(object, &p);
  return out;
}

Result<OfficeCertificate> make_certificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertificatePtr cert(X509_new());
  if (!key || !cert) return fail("the office certificate: no key could be made");
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions such as the
  // alternative names below.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1)
    return fail("the office certificate: the system's random numbers");
  // With the top bit set, DER would put a zero byte in front to keep the number positive. Clearing
  // it holds the serial to 16 bytes: a first byte of 0x9c becomes 0x1c.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  // The number is written into the certificate's own serial field, so the result belongs to the
  // certificate and must not be freed here.
  ASN1_INTEGER* number = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  if (number == nullptr) return fail("the office certificate: no serial number");
  // Starting an hour in the past lets a client whose clock runs slightly behind accept a
  // certificate made just now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tavrin.local"), -1, -1, 0);
  // Issuer and subject are the same name because the certificate is signed with its own key.
  X509_set_issuer_name(cert.get(), subject);
  std::string names = "DNS:tavrin.local,DNS:localhost";
  if (auto host = computer_name()) names += ",DNS:" + *host;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names.c_str());
  if (san == nullptr) return fail("the office certificate: its names do not read");
  // The certificate takes a copy of the extension, so ours is freed right after.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the fields set above; a change after it would
  // make the certificate invalid. X509_sign returns the signature's length, hence the test for
  // zero or less.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return fail("the office certificate could not be signed");
  OfficeCertificate out;
  out.certificate_der = der_of(i2d_X509, cert.get());
  out.key_der = der_of(i2d_PrivateKey, key.get());
  if (out.certificate_der.empty() || out.key_der.empty())
    return fail("the office certificate could not be written");
  out.fingerprint = sha256_hex(out.certificate_der);
  return out;
}

// The kept pair, when both files read and build a TLS configuration together.
std::optional<OfficeCertificate> kept_certificate(const fs::path& data) {
  auto cert = read_file(data / kCertificateFile, kFileLimit);
  auto key = read_file(data / kKeyFile, kFileLimit);
  // Building a TLS configuration serves here as the test of the pair, and its result is thrown
  // away. A file that does not read or parse leads to a new pair, not to an error.
  if (!cert || !key || !office_tls_config(*cert, *key)) return std::nullopt;
  // Computed from the certificate itself, so an outdated or missing fingerprint file has no effect
  // on the result.
  std::string fingerprint = sha256_hex(*cert);
  return OfficeCertificate{std::move(*cert), std::move(*key), std::move(fingerprint)};
}

}  // namespace

Result<OfficeCertificate> office_certificate(const fs::path& data) {
  auto certificate = [&]() -> Result<OfficeCertificate> {
    if (auto kept = kept_certificate(data)) return std::move(*kept);
    auto made = make_certificate();
    if (!made) return std::unexpected(made.error());
    // The key first and to its owner only: a certificate on disk always has its key beside it.
    if (auto w = write_file_atomic(data / kKeyFile, made->key_der, kOwnerOnly); !w)
      return std::unexpected(w.error());
    // If this write fails when no certificate was there before, the key stays alone on disk; the
    // next call then finds no certificate and makes a new pair.
    if (auto w = write_file_atomic(data / kCertificateFile, made->certificate_der); !w)
      return std::unexpected(w.error());
    return made;
  }();
  if (certificate) (void)write_file_atomic(data / kFingerprintFile, certificate->fingerprint);
  return certificate;
}

std::string certificate_pem(std::span<const std::uint8_t> der) {
  std::string b64 = to_base64(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // Each line holds 64 characters, or 48 bytes. 100 bytes become 136 characters, in lines of 64,
  // 64 and 8; substr cuts the last one short by itself.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END CERTIFICATE-----\n";
  return out;
}

std::string office_certificate_pem(const OfficeCertificate& certificate) {
  return certificate_pem(certificate.certificate_der);
}

Result<std::shared_ptr<asio::ssl::context>> office_tls_config(const Bytes& certificate_der,
                                                              const Bytes& key_der) {
  // The parser moves this pointer forward, so it works on a copy.
  const unsigned char* p = key_der.data();
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size())));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("the office certificate's key does not read");
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &text);
  // The text from BIO_get_mem_data still belongs to the BIO, so it is copied before use.
  std::string key_pem(text, static_cast<std::size_t>(size));
  auto context = api::tls_server_context(certificate_pem(certificate_der), key_pem);
  // The string holds the private key in plain text. It is wiped once the context has been built
  // from it, not before.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  return context;
}

}  // namespace tavrin::service::office
