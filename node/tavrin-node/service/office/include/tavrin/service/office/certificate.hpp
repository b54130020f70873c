#pragma once
// The certificate of this device's APIs on the network (the office API and the API on the local
// network), made once and kept in the data folder: "office.crt.der" (self-signed X.509, ECDSA on
// P-256), "office.key.der" (its PKCS #8 key, its owner's only) and "office.fingerprint" (the
// SHA-256 of the certificate, 64 lower-case hexadecimal digits). Its names: "tavrin.local",
// "localhost" and the computer's name.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::service::office {

inline constexpr std::string_view kCertificateFile = "office.crt.der";
inline constexpr std::string_view kKeyFile = "office.key.der";
inline constexpr std::string_view kFingerprintFile = "office.fingerprint";

struct OfficeCertificate {
  Bytes certificate_der;
  Bytes key_der;
  std::string fingerprint;
};

// The kept pair when both files read and together make a TLS configuration; else a new pair,
// which replaces both files (each written whole, the key's to its owner only). The fingerprint
// file is written every time; a failure to write it is ignored.
[[nodiscard]] Result<OfficeCertificate> office_certificate(const std::filesystem::path& data);

// A TLS server configuration presenting the one certificate with its key; no client certificate
// is asked for.
[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> office_tls_config(
    const Bytes& certificate_der, const Bytes& key_der);

// PEM text (label CERTIFICATE) of DER bytes: base64 in lines of 64 characters, line feeds only.
std::string certificate_pem(std::span<const std::uint8_t> der);

// The certificate's PEM text, as "/certificate.pem" answers it.
std::string office_certificate_pem(const OfficeCertificate& certificate);

}  // namespace tavrin::service::office
