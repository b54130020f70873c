// The report's signature and its post over HTTPS.
#include "tavrin/service/report/send.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "tavrin/common/encoding.hpp"

namespace tavrin::service::report {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

std::optional<std::string> sign_centre_report(std::string_view body, const SecretKey& secret,
                                              const ClusterId& cluster) {
  if (sodium_init() < 0) return std::nullopt;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> signing_key{};
  crypto_sign_seed_keypair(public_key.data(), signing_key.data(), secret.bytes.data());
  std::optional<std::string> out;
  if (sodium_memcmp(public_key.data(), cluster.bytes.data(), public_key.size()) == 0) {
    std::string text;
    text.reserve(kSignedPrefix.size() + body.size());
    text.append(kSignedPrefix).append(body);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         signing_key.data());
    out = to_base64(signature);
  }
  sodium_memzero(signing_key.data(), signing_key.size());
  return out;
}

std::string status_text(unsigned status) {
  const auto reason = http::obsolete_reason(http::int_to_status(status));
  if (http::int_to_status(status) == http::status::unknown) return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Where the post goes, taken from the address.
struct Target {
  std::string host;  // a name, or an address without brackets
  std::string port;
  std::string host_header;  // as the address writes it, with its port
  std::string path;         // path and query
  bool host_is_address = false;
};

Result<Target> target_of(const std::string& address) {
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed)
    return fail(
        fmt::format("the report address {} cannot be read: {}", address, parsed.error().message()));
  const auto& url = *parsed;
  if (url.scheme() != "https")
    return fail(fmt::format("the report address {} is not an https:// address", address));
  Target t;
  t.host = url.host_address();
  if (t.host.empty()) return fail(fmt::format("the report address {} names no host", address));
  t.port = url.has_port() ? std::string(url.port()) : "443";
  t.host_header = url.encoded_host_and_port();
  t.path = url.encoded_target();
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  boost::system::error_code ec;
  asio::ip::make_address(t.host, ec);
  t.host_is_address = !ec;
  return t;
}

asio::awaitable<Result<unsigned>> exchange(Target t, std::string body, std::string signature,
                                           std::shared_ptr<ssl::context> tls) {
  auto executor = co_await asio::this_coro::executor;
  const std::string where = fmt::format("{}:{}", t.host, t.port);
  tcp::resolver resolver(executor);
  auto [rec, found] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
  if (rec) co_return fail(fmt::format("{} cannot be found: {}", t.host, rec.message()));

  beast::ssl_stream<beast::tcp_stream> stream(executor, *tls);
  if (!t.host_is_address && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()))
    co_return fail(fmt::format("the name {} cannot be sent to the centre", t.host));
  stream.set_verify_callback(ssl::host_name_verification(t.host));
  auto [cec, at] = co_await beast::get_lowest_layer(stream).async_connect(found, use_tuple);
  if (cec) co_return fail(fmt::format("{} cannot be reached: {}", where, cec.message()));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec)
    co_return fail(fmt::format("the secure connection to {} failed: {}", where, hec.message()));

  http::request<http::string_body> request{http::verb::post, t.path, 11};
  request.set(http::field::host, t.host_header);
  request.set(http::field::user_agent, kReportUserAgent);
  request.set(http::field::content_type, "application/json");
  request.set(kSignatureHeader, signature);
  request.body() = std::move(body);
  request.prepare_payload();
  auto [wec, written] = co_await http::async_write(stream, request, use_tuple);
  if (wec)
    co_return fail(fmt::format("the report could not be sent to {}: {}", where, wec.message()));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> answer;
  auto [rec2, read] = co_await http::async_read_header(stream, buffer, answer, use_tuple);
  if (rec2) co_return fail(fmt::format("{} gave no answer: {}", where, rec2.message()));
  const unsigned status = answer.get().result_int();
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
  co_return status;
}

}  // namespace

asio::awaitable<Result<unsigned>> post_report(std::string address, std::string body,
                                              std::string signature, std::filesystem::path ca_file,
                                              std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto target = target_of(address);
  if (!target) co_return std::unexpected(target.error());
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // The system's authorities, and the extra ones of the setting beside them.
  tls->set_default_verify_paths(ec);
  if (!ca_file.empty()) tls->load_verify_file(ca_file.string(), ec);
  if (ec)
    co_return fail(fmt::format("the certificate authorities {} cannot be read: {}",
                               ca_file.empty() ? std::string("of this system") : ca_file.string(),
                               ec.message()));
  tls->set_verify_mode(ssl::verify_peer);

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, limit);
  auto exchanging = exchange(std::move(*target), std::move(body), std::move(signature), tls);
  auto waiting = deadline.async_wait(use_tuple);
  auto first = co_await (std::move(exchanging) || std::move(waiting));
  if (first.index() == 1)
    co_return fail(fmt::format("the centre did not answer within {} seconds",
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  co_return std::move(std::get<0>(first));
}

}  // namespace tavrin::service::report
