#pragma once
// The Connect protocol as the control API speaks it: unary calls ("application/proto" or
// "application/json") and server streams ("application/connect+proto" or
// "application/connect+json"), the messages in protobuf's binary form or its JSON form, no
// compression. A request of another type is answered 415 with the types that are taken, a
// compressed one "unimplemented" with the one coding taken, "identity". A refusal
// is Connect's error: a unary call's as a JSON body {"code","message"} with the code's status, a
// stream's in its end message, so that a Connect client sees the code. A procedure is one line:
// `connect_unary` or `connect_stream` with its request type, its response type and the port's
// operation that answers it.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/ask.hpp"
#include "tavrin/v1/models.hpp"
#include "tavrin/v1/service.hpp"

#include "tavrin/api/blocking.hpp"
#include "tavrin/api/cluster_port.hpp"
#include "tavrin/api/error.hpp"
#include "tavrin/api/http.hpp"
#include "tavrin/api/step_channel.hpp"

namespace tavrin::api {

inline constexpr std::string_view kUnaryContentType = "application/proto";
inline constexpr std::string_view kStreamContentType = "application/connect+proto";
inline constexpr std::string_view kUnaryJsonType = "application/json";
inline constexpr std::string_view kStreamJsonType = "application/connect+json";

// The form of a call's messages: protobuf's binary form or its JSON form.
enum class Codec : std::uint8_t { proto, json };
// The most a request body may hold, checked before it is decoded.
inline constexpr std::size_t kConnectRequestMost = 1'048'576;

inline constexpr std::string_view kUnaryWrongType =
    "this API speaks Connect with messages of application/proto or application/json";
inline constexpr std::string_view kStreamWrongType =
    "a stream speaks Connect with messages of application/connect+proto or "
    "application/connect+json";
inline constexpr std::string_view kRequestTooLarge = "the request is too large";
inline constexpr std::string_view kNotOneEnvelope = "the request is not one Connect envelope";
inline constexpr std::string_view kNotOneUncompressedEnvelope =
    "the request is not one uncompressed Connect envelope";
inline constexpr std::string_view kMalformedRequest = "the request is malformed: ";

// The header that names a well-known refusal.
inline constexpr std::string_view kRefusalHeader = "tavrin-refusal";

// Whether the request's first Content-Type, cut at its first ";" and trimmed of white space, is
// `media_type` in any ASCII case. A missing header, or one with a byte that is neither printable
// ASCII nor a tab, is not.
bool content_type_is(const Request& request, std::string_view media_type);

// The codec that the request's Content-Type names for a unary call or a stream; none for any
// other type.
std::optional<Codec> unary_codec(const Request& request);
std::optional<Codec> stream_codec(const Request& request);
// 415 for a Content-Type that names no codec of the call, as Connect answers it: Accept-Post
// lists the types taken, and the body is the error with the code "unimplemented".
Response unsupported_codec_response(bool stream);

// The refusal of a request whose Content-Encoding (a stream's Connect-Content-Encoding) names a
// coding other than "identity": "unimplemented", a unary call's as its error answer and a
// stream's in its end message in `codec`, with Accept-Encoding (a stream's
// Connect-Accept-Encoding) "identity". None for a request that names no coding or "identity".
std::optional<Response> compressed_request_refusal(const Request& request, bool stream,
                                                   Codec codec = Codec::proto);

// A well-known refusal text and the short id that clients recognise it by.
struct RefusalId {
  std::string_view id;
  std::string_view message;
};
extern const std::array<RefusalId, 48> refusal_ids;

// The id of a refusal whose whole text is `message`, byte for byte; none for any other text.
std::optional<std::string_view> refusal_id_of(std::string_view message);

// {"code":"<the kind's Connect code>","message":"..."}, compact.
std::string connect_error_body(const ApiError& error);
// The error answer of a call that has not begun streaming: the kind's status, the JSON body, and
// the refusal header when the text is a well-known one.
Response connect_error_response(ApiError error);
// The server's own refusal of a call (a body over the limit, a body that does not read as HTTP)
// as a Connect client reads an error: its status kept, a Connect error object as the body.
Response connect_refusal(unsigned status, std::string_view message);

// One message of a Connect stream: flags, a 4-byte big-endian length, the payload.
struct ConnectEnvelope {
  static constexpr std::uint8_t kMessage = 0;
  // The end of a stream; its payload is JSON.
  static constexpr std::uint8_t kEndStream = 2;
  std::uint8_t flags = kMessage;
  std::string payload;
  friend bool operator==(const ConnectEnvelope&, const ConnectEnvelope&) = default;
};
inline constexpr std::size_t kEnvelopeHeader = 5;
// The end of a stream that ended well: flags 2, length 2, "{}".
inline constexpr std::string_view kEndEnvelope{"\x02\x00\x00\x00\x02{}", 7};

// Writes the five header bytes of an envelope of `length` payload bytes at `at`.
inline void put_envelope_header(char* at, std::uint8_t flags, std::size_t length) {
  const std::uint32_t n = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(length);
  at[0] = static_cast<char>(flags);
  at[1] = static_cast<char>(n >> 24);
  at[2] = static_cast<char>(n >> 16);
  at[3] = static_cast<char>(n >> 8);
  at[4] = static_cast<char>(n);
}
// The five header bytes and the payload, in one buffer of exactly their size. A payload longer
// than 32 bits can count is still written whole behind the length 0xFFFFFFFF.
std::string encode_connect_envelope(std::uint8_t flags, std::string_view payload);
// An envelope of flags 0 holding `message`'s encoding, written straight into its buffer, or its
// JSON form.
template <class M>
std::string message_envelope(const M& message, Codec codec = Codec::proto);
// The end envelope of a stream that failed: {"error":{"code":"...","message":"..."}}.
std::string error_envelope(const ApiError& error);

// Takes the first whole envelope off the front of `buffer` as a body arrives: none while the
// buffer holds less than one, a refusal when its length passes `max_payload` (nothing is kept
// for it then).
Answer<std::optional<ConnectEnvelope>> take_connect_envelope(std::string& buffer,
                                                             std::size_t max_payload);

// A request message decoded from its bytes in the call's codec; a fault becomes "the request is
// malformed: ...".
template <class M>
Answer<M> decode_request(std::string_view bytes, Codec codec = Codec::proto) {
  if (codec == Codec::json) {
    auto read = M::from_json(bytes);
    if (!read)
      return std::unexpected(ApiError{std::string(kMalformedRequest) + read.error().message,
                                      ApiErrorKind::invalid_argument});
    return std::move(*read);
  }
  auto decoded = M::decode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!decoded)
    return std::unexpected(ApiError{std::string(kMalformedRequest) + decoded.error().message(),
                                    ApiErrorKind::invalid_argument});
  return std::move(*decoded);
}

// The checks of a unary call before decoding: content type (either codec), then size.
std::optional<ApiError> check_unary_request(const Request& request);
// The checks of a streamed call before decoding: content type (either codec), size, then one
// uncompressed envelope; the envelope's payload when they pass (a view into the request's body).
Answer<std::string_view> stream_request_payload(const Request& request);

// 200 "application/proto" with the message's encoding (empty for a message at its defaults), or
// "application/json" with its JSON form.
template <class M>
Response message_response(const M& message, Codec codec = Codec::proto) {
  if (codec == Codec::json)
    return Response::text(200, std::string(kUnaryJsonType), message.to_json());
  std::string body(message.encoded_length(), '\0');
  message.write(reinterpret_cast<std::uint8_t*>(body.data()));
  return Response::text(200, std::string(kUnaryContentType), std::move(body));
}

// 200 "application/connect+proto" (or "+json") whose body comes from `body`.
Response stream_response(BodyChunks body, Codec codec = Codec::proto);
// A stream refused before its first message: 200 and the end message with the error, as Connect
// sends a stream's errors.
Response stream_error_response(const ApiError& error, Codec codec);

// The body of `Ask`, `PullModel` and `JoinCluster`: one envelope per step, then the end envelope
// "{}" or, for a failed stream, the error envelope; nothing after either.
template <class T>
BodyChunks connect_stream_body(typename StepChannel<T>::Stream stream, Codec codec = Codec::proto);
extern template BodyChunks connect_stream_body<v1::AskResponse>(
    StepChannel<v1::AskResponse>::Stream, Codec);
extern template BodyChunks connect_stream_body<v1::PullModelResponse>(
    StepChannel<v1::PullModelResponse>::Stream, Codec);
extern template BodyChunks connect_stream_body<v1::JoinClusterResponse>(
    StepChannel<v1::JoinClusterResponse>::Stream, Codec);

// The body of `WatchCluster`: `first` (the cluster's snapshot) at once, then one envelope per
// event of the watch; it ends with the watch, with no end envelope.
BodyChunks watch_stream_body(v1::WatchClusterResponse first, std::unique_ptr<WatchStream> watch,
                             Codec codec = Codec::proto);

namespace connect_detail {

template <class T>
struct AwaitedOf {
  using type = T;
  static constexpr bool awaitable = false;
};
template <class T>
struct AwaitedOf<boost::asio::awaitable<T>> {
  using type = T;
  static constexpr bool awaitable = true;
};

template <class T>
struct AnswerOf {
  using type = T;
};
template <class T>
struct AnswerOf<Answer<T>> {
  using type = T;
};

// An operation is called with the request and the caller, with the request alone, or with
// nothing, whichever it takes.
template <class Req, class Port, class Op>
decltype(auto) invoke_operation(const Op& operation, Port& port, Req&& request,
                                const Caller& caller) {
  if constexpr (std::is_invocable_v<const Op&, Port&, Req, const Caller&>)
    return std::invoke(operation, port, std::move(request), caller);
  else if constexpr (std::is_invocable_v<const Op&, Port&, Req>)
    return std::invoke(operation, port, std::move(request));
  else
    return std::invoke(operation, port);
}

template <class Req, class Port, class Op>
using OperationResult = typename AwaitedOf<std::decay_t<decltype(invoke_operation(
    std::declval<const Op&>(), std::declval<Port&>(), std::declval<Req&&>(),
    std::declval<const Caller&>()))>>::type;

template <class M>
Response answer_response(Answer<M> answer, Codec codec) {
  if (!answer) return connect_error_response(std::move(answer.error()));
  return message_response(*answer, codec);
}
template <class M>
Response answer_response(M message, Codec codec) {
  return message_response(message, codec);
}

template <class Req, class Resp, class Port, class Op>
boost::asio::awaitable<Response> unary_call(std::shared_ptr<Port> port, Op operation,
                                            BlockingRunner blocking, Request request) {
  const auto codec = unary_codec(request);
  if (!codec) co_return unsupported_codec_response(false);
  if (auto refused = compressed_request_refusal(request, false)) co_return std::move(*refused);
  if (auto refused = check_unary_request(request))
    co_return connect_error_response(std::move(*refused));
  auto decoded = decode_request<Req>(request.message.body(), *codec);
  if (!decoded) co_return connect_error_response(std::move(decoded.error()));
  using Called = std::decay_t<decltype(invoke_operation(operation, *port, std::move(*decoded),
                                                        request.caller))>;
  if constexpr (AwaitedOf<Called>::awaitable) {
    auto result = invoke_operation(operation, *port, std::move(*decoded), request.caller);
    auto answer = co_await std::move(result);
    co_return answer_response<Resp>(std::move(answer), *codec);
  } else {
    // An operation that answers at once may still block on the way: it runs where the routes
    // run blocking work, off the HTTP server's thread.
    std::optional<Called> result;
    auto running = blocking.run([&] {
      result.emplace(invoke_operation(operation, *port, std::move(*decoded), request.caller));
    });
    co_await std::move(running);
    co_return answer_response<Resp>(std::move(*result), *codec);
  }
}

template <class Req, class Resp, class Port, class Op>
boost::asio::awaitable<Response> stream_call(std::shared_ptr<Port> port, Op operation,
                                             Request request) {
  const auto codec = stream_codec(request);
  if (!codec) co_return unsupported_codec_response(true);
  if (auto refused = compressed_request_refusal(request, true, *codec))
    co_return std::move(*refused);
  auto payload = stream_request_payload(request);
  if (!payload) co_return stream_error_response(payload.error(), *codec);
  auto decoded = decode_request<Req>(*payload, *codec);
  if (!decoded) co_return stream_error_response(decoded.error(), *codec);
  auto pending = invoke_operation(operation, *port, std::move(*decoded), request.caller);
  auto stream = co_await std::move(pending);
  co_return stream_response(connect_stream_body<Resp>(std::move(stream), *codec), *codec);
}

}  // namespace connect_detail

// A unary procedure: the request checked and decoded as `Req`, `operation` called with it, and
// its `Resp` (or refusal) answered. The handler holds the port for each request it serves; an
// operation that answers at once runs on `blocking`.
template <class Req, class Resp, class Port, class Op>
Handler connect_unary(std::shared_ptr<Port> port, Op operation, BlockingRunner blocking) {
  using Result = connect_detail::OperationResult<Req, Port, Op>;
  static_assert(std::is_same_v<typename connect_detail::AnswerOf<Result>::type, Resp>,
                "the operation answers another message");
  return [port = std::move(port), operation, blocking = std::move(blocking)](Request request) {
    return connect_detail::unary_call<Req, Resp, Port, Op>(port, operation, blocking,
                                                           std::move(request));
  };
}

// A streamed procedure: one request envelope decoded as `Req`, `operation` giving a stream of
// `Resp` steps, answered as `connect_stream_body`.
template <class Req, class Resp, class Port, class Op>
Handler connect_stream(std::shared_ptr<Port> port, Op operation) {
  static_assert(std::is_same_v<connect_detail::OperationResult<Req, Port, Op>,
                               typename StepChannel<Resp>::Stream>,
                "the operation streams another message");
  return [port = std::move(port), operation](Request request) {
    return connect_detail::stream_call<Req, Resp, Port, Op>(port, operation, std::move(request));
  };
}

// `WatchCluster`: the snapshot from `get_cluster`, taken before the watch opens, then the watch.
Handler watch_cluster_handler(std::shared_ptr<ClusterPort> cluster);

template <class M>
std::string message_envelope(const M& message, Codec codec) {
  if (codec == Codec::json)
    return encode_connect_envelope(ConnectEnvelope::kMessage, message.to_json());
  const std::size_t n = message.encoded_length();
  std::string out(kEnvelopeHeader + n, '\0');
  put_envelope_header(out.data(), ConnectEnvelope::kMessage, n);
  message.write(reinterpret_cast<std::uint8_t*>(out.data()) + kEnvelopeHeader);
  return out;
}

}  // namespace tavrin::api
