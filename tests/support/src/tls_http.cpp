// One HTTPS GET for tests.
#include "tavrin/test_support/tls_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace tavrin::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<HttpReply> https_get(asio::ip::tcp::endpoint at, std::string target,
                                     asio::ssl::context& tls, std::string verify_host,
                                     std::chrono::milliseconds limit) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  HttpReply reply;
  beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, tls);
  if (!verify_host.empty())
    stream.set_verify_callback(asio::ssl::host_name_verification(verify_host));
  beast::get_lowest_layer(stream).expires_after(limit);
  auto [connect_error] = co_await beast::get_lowest_layer(stream).async_connect(at, use_tuple);
  if (connect_error) {
    reply.body = "connecting: " + connect_error.message();
    co_return reply;
  }
  auto [handshake_error] =
      co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (handshake_error) {
    reply.body = "handshake: " + handshake_error.message();
    co_return reply;
  }
  http::request<http::empty_body> ask(http::verb::get, target, 11);
  ask.set(http::field::host, "localhost");
  auto [write_error, written] = co_await http::async_write(stream, ask, use_tuple);
  if (write_error) {
    reply.body = "writing: " + write_error.message();
    co_return reply;
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  auto [read_error, read] = co_await http::async_read(stream, buffer, answer, use_tuple);
  if (read_error) {
    reply.body = "reading: " + read_error.message();
    co_return reply;
  }
  reply.status = answer.result_int();
  reply.content_type = std::string(answer[http::field::content_type]);
  reply.body = std::move(answer.body());
  co_return reply;
}

}  // namespace tavrin::test_support
