// The control API's client: the exchange over TCP, the answer taken apart by Beast's parser, and
// the envelopes of an `Ask` answer.
#include "tavrin/api/client.hpp"

#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>

namespace tavrin::api {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kNotHttp = "the service answered something that is not HTTP";
constexpr std::string_view kMalformedChunked = "a malformed chunked answer";

tcp::endpoint endpoint_of(const SocketAddress& a) {
  if (!a.v6) return {asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port};
  return {asio::ip::address_v6(a.ip, a.scope), a.port};
}

Error broke(std::string_view address_text, const boost::system::error_code& ec) {
  return Error(ErrorKind::Io, fmt::format("the call to {} broke: {}", address_text, ec.message()));
}

// The refusal's own sentence from a Connect error body, with a kind from its code.
Error refusal(unsigned status, std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object()) {
    auto message = json.find("message");
    if (message != json.end() && message->is_string()) {
      ErrorKind kind = ErrorKind::Refused;
      auto code = json.find("code");
      if (code != json.end() && code->is_string()) {
        const auto& c = code->get_ref<const std::string&>();
        if (c == "invalid_argument")
          kind = ErrorKind::Invalid;
        else if (c == "not_found")
          kind = ErrorKind::NotFound;
        else if (c == "unavailable")
          kind = ErrorKind::Unavailable;
        else if (c == "internal" || c == "unimplemented")
          kind = ErrorKind::Failed;
      }
      return Error(kind, message->get<std::string>());
    }
  }
  return Error(ErrorKind::Refused, fmt::format("the service answered {}", status));
}

}  // namespace

Result<ParsedAnswer> parse_answer(std::string_view raw, std::string_view address_text) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  // The whole answer is already bounded; the head may take all of it.
  parser.header_limit(static_cast<std::uint32_t>(kAnswerLimit));
  parser.body_limit(kAnswerLimit);
  asio::const_buffer input(raw.data(), raw.size());
  boost::system::error_code ec;
  while (!parser.is_done() && input.size() > 0) {
    std::size_t used = parser.put(input, ec);
    input += used;
    if (ec == http::error::need_more) ec = {};
    if (ec || used == 0) break;  // an error, or the parser waits for bytes that will not come
  }
  if (!parser.got_some()) return fail(ErrorKind::Corrupt, std::string(kNotHttp));
  // The service closed the connection after its answer: the end of the input ends the message.
  if (!ec && !parser.is_done()) parser.put_eof(ec);

  if (!parser.is_header_done()) return fail(ErrorKind::Corrupt, std::string(kNotHttp));
  const bool chunked = parser.chunked();
  if (ec) {
    // Past a good head, whatever breaks a chunked body (its sizes, its end, its trailer) is one
    // fault.
    if (chunked) return fail(ErrorKind::Corrupt, std::string(kMalformedChunked));
    if (ec == http::error::partial_message) return std::unexpected(broke(address_text, ec));
    return fail(ErrorKind::Corrupt, std::string(kNotHttp));
  }
  auto message = parser.release();
  return ParsedAnswer{static_cast<std::uint16_t>(message.result_int()), chunked,
                      std::move(message.body())};
}

Error malformed_answer(const std::string& decoder_text) {
  return Error(ErrorKind::Corrupt, "a malformed answer: " + decoder_text);
}

asio::awaitable<Result<std::string>> http_request_raw(ServiceAddress address, std::string method,
                                                      std::string content_type, std::string body) {
  const std::string address_text = address.address.text();
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(endpoint_of(address.address),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return fail(
        ErrorKind::Unavailable,
        fmt::format("no Tavrin service answers on {} ({}): is tavrin-node serve running?",
                    address_text, ec.message()));

  std::string head =
      fmt::format("POST {}/{} HTTP/1.1\r\nHost: {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n",
                  kClusterServicePath, method, address_text, content_type, body.size());
  if (!address.api_key.empty())
    head += fmt::format("Authorization: Bearer {}\r\n", address.api_key);
  head += "Connection: close\r\n\r\n";
  std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
  boost::system::error_code write_ec;
  co_await asio::async_write(socket, request, asio::redirect_error(asio::use_awaitable, write_ec));

  // The service closes the connection after its answer; whatever lies past the limit stays unread.
  // A service that refuses a request before taking all of its body may have answered even though
  // the write broke: its answer, when there is one, says more than the broken write.
  std::string raw;
  while (raw.size() < kAnswerLimit) {
    std::size_t at = raw.size();
    raw.resize(std::min(kAnswerLimit, at + 65536));
    std::size_t n = co_await socket.async_read_some(asio::buffer(raw.data() + at, raw.size() - at),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    raw.resize(at + n);
    if (ec == asio::error::eof) break;
    if (ec && write_ec) break;
    if (ec) co_return std::unexpected(broke(address_text, ec));
  }
  socket.close(ec);
  if (write_ec && raw.empty()) co_return std::unexpected(broke(address_text, write_ec));

  auto answer = parse_answer(raw, address_text);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != 200) co_return std::unexpected(refusal(answer->status, answer->body));
  co_return std::move(answer->body);
}

Result<AskAnswer> read_ask_envelopes(std::string_view body) {
  AskAnswer out;
  std::size_t at = 0;
  while (body.size() - at >= 5) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(body.data() + at);
    const std::uint8_t flags = p[0];
    const std::uint64_t length = (std::uint64_t{p[1]} << 24) | (std::uint64_t{p[2]} << 16) |
                                 (std::uint64_t{p[3]} << 8) | std::uint64_t{p[4]};
    at += 5;
    if (length > body.size() - at) return fail(ErrorKind::Corrupt, "a malformed answer");
    std::string_view payload = body.substr(at, length);
    at += length;
    if (flags & 0x02) {
      auto json = nlohmann::json::parse(payload, nullptr, false);
      if (!json.is_discarded()) {
        const auto* message = json.contains(nlohmann::json::json_pointer("/error/message"))
                                  ? &json.at(nlohmann::json::json_pointer("/error/message"))
                                  : nullptr;
        if (message != nullptr && message->is_string()) {
          Error e = refusal(400, json.value("error", nlohmann::json::object()).dump());
          return std::unexpected(std::move(e));
        }
      }
      return out;
    }
    auto step = v1::AskResponse::decode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    if (!step) return std::unexpected(malformed_answer(step.error().message()));
    if (const auto* piece = step->piece())
      out.text += *piece;
    else if (const auto* done = step->done())
      out.tokens = std::uint64_t{done->prompt_tokens} + done->generated_tokens;
  }
  return out;
}

asio::awaitable<Result<AskAnswer>> ask_stream(ServiceAddress address, v1::AskRequest request) {
  Bytes encoded = request.encode_to_bytes();
  if (encoded.size() > std::numeric_limits<std::uint32_t>::max())
    co_return fail(ErrorKind::TooLarge, "the question is too large");
  const auto n = static_cast<std::uint32_t>(encoded.size());
  std::string envelope;
  envelope.reserve(5 + encoded.size());
  envelope += '\0';
  for (int shift = 24; shift >= 0; shift -= 8) envelope += static_cast<char>((n >> shift) & 0xff);
  envelope.append(encoded.begin(), encoded.end());
  std::string method = "Ask";
  std::string content_type = "application/connect+proto";
  auto body = co_await http_request_raw(std::move(address), std::move(method),
                                        std::move(content_type), std::move(envelope));
  if (!body) co_return std::unexpected(body.error());
  co_return read_ask_envelopes(*body);
}

}  // namespace tavrin::api
