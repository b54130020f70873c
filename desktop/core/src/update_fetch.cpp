// One GET over plain HTTP or HTTPS for the self-update, with a time limit and a size limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "tavrin/desktop/core/self_update.hpp"
#include "tavrin/desktop/core/settings.hpp"

namespace tavrin::desktop::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct Target {
  bool tls = false;
  std::string host, port, host_header, path;
};

Result<Target> target_of(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail(fmt::format("{} is not a web address", url));
  Target t;
  if (parsed->scheme() == "https")
    t.tls = true;
  else if (parsed->scheme() != "http")
    return fail(fmt::format("{} is neither HTTP nor HTTPS", url));
  t.host = parsed->host_address();
  if (t.host.empty()) return fail(fmt::format("{} names no host", url));
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.path = std::string(parsed->encoded_target());
  if (t.path.empty()) t.path = "/";
  return t;
}

template <class Stream>
asio::awaitable<Result<FetchAnswer>> exchange(Stream& stream, const Target& t, std::size_t most,
                                              std::string_view accept) {
  http::request<http::empty_body> request{http::verb::get, t.path, 11};
  request.set(http::field::host, t.host_header);
  request.set(http::field::user_agent,
              fmt::format("{}/{}", app_settings().program_name, app_settings().version));
  request.set(http::field::accept, accept);
  request.set(http::field::connection, "close");
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(most);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return FetchAnswer{parser.get().result_int(), std::move(parser.get().body())};
}

asio::awaitable<Result<FetchAnswer>> get(Target t, std::chrono::seconds limit, std::size_t most,
                                         std::string accept) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const auto found = co_await resolver.async_resolve(t.host, t.port, asio::use_awaitable);
  if (!t.tls) {
    beast::tcp_stream stream(executor);
    stream.expires_after(limit);
    co_await stream.async_connect(found, asio::use_awaitable);
    co_return co_await exchange(stream, t, most, accept);
  }
  ssl::context tls(ssl::context::tls_client);
  // The system's roots, or those SSL_CERT_FILE names.
  tls.set_default_verify_paths();
  tls.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  boost::system::error_code not_address;
  asio::ip::make_address(t.host, not_address);
  if (not_address && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()))
    co_return fail(fmt::format("the name {} cannot be sent", t.host));
  stream.set_verify_callback(ssl::host_name_verification(t.host));
  beast::get_lowest_layer(stream).expires_after(limit);
  co_await beast::get_lowest_layer(stream).async_connect(found, asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_return co_await exchange(stream, t, most, accept);
}

}  // namespace

Result<FetchAnswer> fetch_url(const std::string& url, std::chrono::seconds limit, std::size_t most,
                              std::string_view accept) {
  auto target = target_of(url);
  if (!target) return std::unexpected(target.error());
  const std::string where = fmt::format("{}:{}", target->host, target->port);
  asio::io_context io;
  std::optional<Result<FetchAnswer>> outcome;
  asio::co_spawn(io, get(*target, limit, most, std::string(accept)),
                 [&](std::exception_ptr error, Result<FetchAnswer> answer) {
                   if (!error) {
                     outcome = std::move(answer);
                     return;
                   }
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& e) {
                     const auto& code = e.code();
                     outcome = fail(code == beast::error::timeout
                                        ? fmt::format("{} did not answer in time", where)
                                        : fmt::format("{}: {}", where, code.message()));
                   } catch (const std::exception& e) {
                     outcome = fail(fmt::format("{}: {}", where, e.what()));
                   }
                 });
  // The resolver has no deadline of its own: the whole exchange gets one more limit.
  io.run_for(limit + std::chrono::seconds(5));
  if (!outcome) return fail(fmt::format("{} did not answer in time", where));
  return std::move(*outcome);
}

}  // namespace tavrin::desktop::core
