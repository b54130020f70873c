#pragma once
// The client of the control API that the node program's commands use: one POST per call over the
// outgoing client, the whole answer read and taken apart, every failure one sentence a person can
// act on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/types/socket_address.hpp"
#include "tavrin/v1/ask.hpp"

namespace tavrin::api {

// An answer's body of more than this many bytes is refused.
inline constexpr std::size_t kAnswerLimit = 16'777'216;
inline constexpr std::string_view kClusterServicePath = "/tavrin.v1.ClusterService";

// Where the running service listens, and the key it wants when it listens beyond this computer.
struct ServiceAddress {
  SocketAddress address;
  std::string api_key;  // empty: none is sent

  ServiceAddress() = default;
  ServiceAddress(SocketAddress a, std::string key = {}) : address(a), api_key(std::move(key)) {}
};

// One POST of `body` to "/tavrin.v1.ClusterService/<method>": the answer's body on status 200, else
// the service's own refusal text or "the service answered <status>". A failure of the exchange is
// "no Tavrin service answers on ...", "the call to {address} broke: ...", "the service answered
// something that is not HTTP" or "a malformed chunked answer".
boost::asio::awaitable<Result<std::string>> http_request_raw(ServiceAddress address,
                                                             std::string method,
                                                             std::string content_type,
                                                             std::string body);

// "a malformed answer: " and the decoder's description.
Error malformed_answer(const std::string& decoder_text);

// One unary call with protobuf messages.
template <class Response, class Request>
boost::asio::awaitable<Result<Response>> call_control_api(ServiceAddress address,
                                                          std::string method,
                                                          const Request& request) {
  Bytes encoded = request.encode_to_bytes();
  std::string body(encoded.begin(), encoded.end());
  std::string content_type = "application/proto";
  auto answer = co_await http_request_raw(std::move(address), std::move(method),
                                          std::move(content_type), std::move(body));
  if (!answer) co_return std::unexpected(answer.error());
  auto decoded = Response::decode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(answer->data()), answer->size()));
  if (!decoded) co_return std::unexpected(malformed_answer(decoded.error().message()));
  co_return std::move(*decoded);
}

// A question's answer: its pieces joined, and the prompt and generated tokens of its last step
// (0 when the stream ended without one).
struct AskAnswer {
  std::string text;
  std::uint64_t tokens = 0;
};

// Walks the envelopes of an `Ask` answer's body.
Result<AskAnswer> read_ask_envelopes(std::string_view body);

// One `Ask` over the Connect streaming form.
boost::asio::awaitable<Result<AskAnswer>> ask_stream(ServiceAddress address,
                                                     v1::AskRequest request);

}  // namespace tavrin::api
