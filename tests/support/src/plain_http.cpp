// A blocking HTTP/1.1 client for tests.
#include "tavrin/test_support/plain_http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tavrin::test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Sends one request over a new connection and blocks until the whole answer has been read.
// Problems with the address, the connection or the reading come back as text in the reply's body,
// not as an exception.
HttpReply http_call(const std::string& address, std::string_view method, std::string_view target,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    std::string_view body) {
  HttpReply reply;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    reply.body = "no port in " + address;
    return reply;
  }
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    asio::ip::tcp::socket socket(io);
    asio::connect(socket, resolver.resolve(address.substr(0, colon), address.substr(colon + 1)));
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, address);
    request.set(http::field::connection, "close");
    // set replaces a field of the same name, so a caller can override Host and Connection, and a
    // repeated name keeps its last value.
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = std::string(body);
    // Derives Content-Length from the body, so it has to follow the assignment.
    request.prepare_payload();
    // A server that refuses a request by its head alone may close before the body is sent: its
    // answer is read all the same.
    boost::system::error_code unsent;
    http::write(socket, request, unsent);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 64 MiB; a longer body ends the read with an error.
    parser.body_limit(64u << 20);
    boost::system::error_code unread;
    http::read(socket, buffer, parser, unread);
    if (unread) {
      reply.body = (unsent ? unsent : unread).message();
      return reply;
    }
    auto& response = parser.get();
    reply.status = response.result_int();
    reply.content_type = std::string(response[http::field::content_type]);
    reply.body = std::move(response.body());
  } catch (const std::exception& e) {
    // Clears a status that may have been stored before the exception.
    reply.status = 0;
    reply.body = e.what();
  }
  return reply;
}

}  // namespace tavrin::test_support
