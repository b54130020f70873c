#pragma once
// The model-serving API on the local network: the port the environment asks for, the
// self-signed certificate the data folder keeps for it, and its routes (the certificate for
// anyone on the local network, every other path only with the key).
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tavrin/api/http.hpp"
#include "tavrin/api/server.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::service::node {

// The callers the API on the local network answers: private, shared and link-local networks.
inline constexpr std::array<std::string_view, 6> kLanSourceRanges{"10.0.0.0/8",    "172.16.0.0/12", "192.168.0.0/16",
                                                                  "100.64.0.0/10", "fc00::/7",      "fe80::/10"};

// A port written as an unsigned 16-bit decimal number: digits after an optional "+". Anything
// else (empty, a lone sign, "-", other characters, above 65535) is none.
std::optional<std::uint16_t> lan_api_port(std::string_view text);

// The certificate of this device's APIs on the network, made once and kept in the data folder:
// "office.crt.der", "office.key.der" (readable by its owner only) and "office.fingerprint" (the
// SHA-256 of the certificate in lower-case hexadecimal). Names: "tavrin.local", "localhost" and
// the host name.
struct OfficeCertificate {
  Bytes certificate_der;
  Bytes key_der;
  std::string fingerprint;
};
[[nodiscard]] Result<OfficeCertificate> office_certificate(const std::filesystem::path& data);

// The certificate's PEM text, as "/certificate.pem" answers it.
std::string office_certificate_pem(const OfficeCertificate& certificate);
[[nodiscard]] Result<std::shared_ptr<boost::asio::ssl::context>> office_tls_context(const OfficeCertificate& certificate);

// The routes of the API on the local network: `model_routes` (and its fallback) behind the key,
// and GET and HEAD "/certificate.pem" without it; a caller outside kLanSourceRanges is refused.
api::Router lan_api_router(api::Router model_routes, std::string key, std::string certificate_pem);

// The API on the local network, over TLS on every address at the port of TAVRIN_LAN_API_PORT,
// when that and TAVRIN_API_KEY (its key) are both set; none when either is missing or the port
// does not read.
[[nodiscard]] Result<std::unique_ptr<api::HttpServer>> start_lan_api(boost::asio::any_io_executor executor,
                                                                     const std::filesystem::path& data,
                                                                     api::Router model_routes);

}  // namespace tavrin::service::node
