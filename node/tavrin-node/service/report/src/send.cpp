// The report's signature and its post over HTTPS.
#include "tavrin/service/report/send.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <limits>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include "tavrin/api/outgoing.hpp"
#include "tavrin/common/encoding.hpp"

namespace tavrin::service::report {
namespace asio = boost::asio;
namespace http = boost::beast::http;

std::optional<std::string> sign_centre_report(std::string_view body, const SecretKey& secret,
                                              const ClusterId& cluster) {
  // sodium_init may be called again and then returns 1; only a negative value means that the
  // library cannot be used.
  if (sodium_init() < 0) return std::nullopt;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> signing_key{};
  // The secret is the seed from which both halves of the key pair are derived, which gives a
  // public key to compare with the cluster's id.
  crypto_sign_seed_keypair(public_key.data(), signing_key.data(), secret.bytes.data());
  std::optional<std::string> out;
  // A signature by another key could not be verified under this cluster's id, so a mismatch
  // produces none.
  if (sodium_memcmp(public_key.data(), cluster.bytes.data(), public_key.size()) == 0) {
    std::string text;
    text.reserve(kSignedPrefix.size() + body.size());
    // The signing call takes one continuous buffer, so prefix and body are joined: a body of 100
    // bytes is signed as 124. The body must later be posted byte for byte as it was signed.
    text.append(kSignedPrefix).append(body);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         signing_key.data());
    out = to_base64(signature);
  }
  // Reached on a mismatch too, since that case does not return early. sodium_memzero is not
  // optimised away as a plain memset could be.
  sodium_memzero(signing_key.data(), signing_key.size());
  return out;
}

std::string status_text(unsigned status) {
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  // A code the library has no name for is given as the bare number: 299 becomes "299", without a
  // reason phrase.
  if (http::int_to_status(status) == http::status::unknown) return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

asio::awaitable<Result<unsigned>> post_report(std::string address, std::string body,
                                              std::string signature, std::filesystem::path ca_file,
                                              std::chrono::milliseconds limit) {
  // The parsed address is a view into the string, so it is used only before the string is moved
  // into the request below.
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed)
    co_return fail(
        fmt::format("the report address {} cannot be read: {}", address, parsed.error().message()));
  // Any other scheme ends here, before a request is built, so the report is not sent over plain
  // http.
  if (parsed->scheme() != "https")
    co_return fail(fmt::format("the report address {} is not an https:// address", address));
  api::OutgoingRequest request;
  request.method = "POST";
  request.url = std::move(address);
  request.headers = {{"User-Agent", std::string(kReportUserAgent)},
                     {"Content-Type", "application/json"},
                     {std::string(kSignatureHeader), std::move(signature)}};
  request.body = std::move(body);
  request.ca_file = std::move(ca_file);
  // The answer's body is never read, so no length of it is refused.
  request.limits = {limit, limit, limit, std::numeric_limits<std::uint64_t>::max()};
  auto call = co_await api::open_outgoing(std::move(request));
  if (!call) co_return std::unexpected(call.error().error());
  // A status such as 404 or 500 is returned as a value, not as an error, so the caller must judge
  // whether the report was accepted.
  co_return call->head().status;
}

}  // namespace tavrin::service::report
