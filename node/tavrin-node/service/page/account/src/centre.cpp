// The centre's HTTPS client.
#include "tavrin/service/page/account/centre.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>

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

namespace tavrin::service::page::account {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto centre_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kCentreAnswerMost = 16u << 20;

// The host and port of "name", "name:port" or "[v6]:port".
std::pair<std::string, std::string> split_host(const std::string& host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close != std::string::npos) {
      std::string port = host.size() > close + 2 && host[close + 1] == ':' ? host.substr(close + 2)
                                                                           : std::string("443");
      return {host.substr(1, close - 1), port};
    }
  }
  const auto colon = host.rfind(':');
  if (colon == std::string::npos || host.find(':') != colon) return {host, "443"};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

asio::awaitable<Result<CentreAnswer>> exchange(CentreSettings centre, CentreCall call,
                                               std::shared_ptr<ssl::context> tls) {
  auto executor = co_await asio::this_coro::executor;
  const auto [host, port] = split_host(centre.host);
  tcp::resolver resolver(executor);
  auto [rec, found] = co_await resolver.async_resolve(host, port, centre_tuple);
  if (rec) co_return fail(fmt::format("{} cannot be found: {}", host, rec.message()));
  beast::ssl_stream<beast::tcp_stream> stream(executor, *tls);
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    co_return fail(fmt::format("the name {} cannot be sent to the centre", host));
  stream.set_verify_callback(ssl::host_name_verification(host));
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(kConnectLimit);
  auto [cec, at] = co_await lowest.async_connect(found, centre_tuple);
  if (cec) co_return fail(fmt::format("{} cannot be reached: {}", centre.host, cec.message()));
  lowest.expires_after(call.idle);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, centre_tuple);
  if (hec)
    co_return fail(
        fmt::format("the secure connection to {} failed: {}", centre.host, hec.message()));

  http::request<http::string_body> request{http::string_to_verb(call.method),
                                           "/api/v1/" + call.path, 11};
  if (request.method() == http::verb::unknown) request.method_string(call.method);
  request.set(http::field::host, centre.host);
  request.set(http::field::content_type, "application/json");
  if (call.bearer) request.set(http::field::authorization, "Bearer " + *call.bearer);
  if (call.body) request.body() = std::move(*call.body);
  request.prepare_payload();
  lowest.expires_after(call.idle);
  auto [wec, written] = co_await http::async_write(stream, request, centre_tuple);
  if (wec) co_return fail(fmt::format("the call to {} failed: {}", centre.host, wec.message()));

  // Every read has the idle limit: a centre that stops sending ends the call.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kCentreAnswerMost);
  lowest.expires_after(call.idle);
  auto [hrec, head] = co_await http::async_read_header(stream, buffer, parser, centre_tuple);
  if (hrec) co_return fail(fmt::format("{} gave no answer: {}", centre.host, hrec.message()));
  while (!parser.is_done()) {
    lowest.expires_after(call.idle);
    auto [brec, some] = co_await http::async_read_some(stream, buffer, parser, centre_tuple);
    if (brec)
      co_return fail(fmt::format("{} gave no whole answer: {}", centre.host, brec.message()));
  }
  CentreAnswer answer;
  answer.status = parser.get().result_int();
  if (auto type = parser.get().find(http::field::content_type); type != parser.get().end())
    answer.content_type = std::string(type->value());
  answer.body = std::move(parser.get().body());
  lowest.socket().close(ec);
  co_return answer;
}

}  // namespace

CentreSettings CentreSettings::from_environment() {
  CentreSettings settings;
  if (const char* host = std::getenv("TAVRIN_CENTRE"); host != nullptr && *host != '\0')
    settings.host = host;
  if (const char* ca = std::getenv("TAVRIN_CENTRE_CA"); ca != nullptr && *ca != '\0')
    settings.authorities = ca;
  return settings;
}

std::string unreachable_message(const CentreSettings& centre) {
  return centre.host + " cannot be reached. Check the internet and try again.";
}

asio::awaitable<Result<CentreAnswer>> call_centre(const CentreSettings& centre, CentreCall call) {
  using namespace asio::experimental::awaitable_operators;
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_default_verify_paths(ec);
  if (!centre.authorities.empty()) {
    tls->load_verify_file(centre.authorities.string(), ec);
    if (ec)
      co_return fail(fmt::format("the certificate authorities {} cannot be read: {}",
                                 centre.authorities.string(), ec.message()));
  }
  tls->set_verify_mode(ssl::verify_peer);
  if (!call.whole) co_return co_await exchange(centre, std::move(call), tls);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, *call.whole);
  const auto limit = *call.whole;
  auto first =
      co_await (exchange(centre, std::move(call), tls) || deadline.async_wait(centre_tuple));
  if (first.index() == 1)
    co_return fail(fmt::format("{} did not answer within {} seconds", centre.host, limit.count()));
  co_return std::move(std::get<0>(first));
}

}  // namespace tavrin::service::page::account
