// The Connect layer: request checks, the error answer and its refusal ids, envelopes, and the
// bodies of streamed answers.
#include "tavrin/api/connect.hpp"

#include <algorithm>
#include <memory>

#include <boost/beast/core/string.hpp>

#include "header_text.hpp"
#include "tavrin/common/json.hpp"

namespace tavrin::api {

// Gives a refusal's sentence a stable id. The match is on the exact text, so a sentence reworded
// here or where the error is made, but not in both, loses its id without any failure. Keep the
// array's size equal to the number of rows: a spare row would be empty and would match an empty
// message.
const std::array<RefusalId, 48> refusal_ids{{
    {"admin.cluster", "only an admin changes the cluster"},
    {"admin.door", "only an admin opens the door"},
    {"admin.keys_make", "only an admin makes others' keys; a developer makes its own"},
    {"admin.keys_revoke", "only an admin revokes others' keys; a developer its own"},
    {"admin.last", "a cluster keeps one administrator at least: make another one first"},
    {"admin.later", "only an admin leaves a request for later"},
    {"admin.people", "only an admin changes people and tokens"},
    {"admin.recovery", "only an admin makes the recovery file"},
    {"admin.remove", "only an admin removes members"},
    {"admin.update_load", "only an admin loads an update"},
    {"admin.update_send", "only an admin sends an update"},
    {"admin.update_stop", "only an admin stops an update"},
    {"change.contended", "other changes kept coming first: try again"},
    {"change.refused", "the cluster did not take the change"},
    {"clock.behind",
     "this computer's clock is behind the cluster's: set it right, then change again"},
    {"cluster_key.no_sign", "the cluster key does not sign"},
    {"cluster_key.not_here_door",
     "this computer holds no cluster key: open the door on the one that made the cluster"},
    {"cluster_key.not_here_invite",
     "this device holds no cluster key: invite from the device that created the cluster"},
    {"cluster.name_missing", "a cluster has a name"},
    {"department.name_invalid",
     "a department's name is 60 characters at most, with no control characters"},
    {"device.remove_self", "a device cannot remove itself"},
    {"group.limits_invalid", "the group's hours or shares are not ones"},
    {"group.name_invalid", "a group's name is 1 to 40 characters, with no control characters"},
    {"group.none", "no such group"},
    {"group.not_empty", "devices are in the group: move them first"},
    {"key.duplicate", "that key is one already"},
    {"key.name_invalid", "a key's name is 1 to 60 characters, with no control characters"},
    {"key.none", "no such key"},
    {"member.none", "no such member"},
    {"model.add_elsewhere", "a model file is added on the computer that holds it"},
    {"tavrin_key.enrolled", "this Tavrin Key is enrolled already"},
    {"tavrin_key.name_invalid", "an Tavrin Key has a name of 60 characters at most"},
    {"tavrin_key.none", "no such Tavrin Key"},
    {"tavrin_key.not_ed25519", "an Tavrin Key is an Ed25519 public key, in hex"},
    {"tavrin_key.too_many_waiting",
     "too many changes wait for an Tavrin Key: approve or refuse them first"},
    {"tavrin_key.waiting",
     "waiting for an Tavrin Key: open Tavrin Key on an administrator's computer and approve it"},
    {"organization.no_computer",
     "no computer of the organization answers: try again when one is on"},
    {"policy.none", "no policy is set: nothing is counted yet"},
    {"presence.confirm",
     "confirm who is there first: Tavrin in the tray \u2192 Confirm it is me (the system's lock "
     "asks)"},
    {"reserve.short", "the reserve does not hold that many tokens"},
    {"reserve.too_high", "the reserve is 90 percent at most"},
    {"tokens.not_counted", "this cluster counts no tokens: there is nothing to ask for"},
    {"update.incomplete", "an update offers a version and its installers"},
    {"update.no_file", "load the update file first"},
    {"update.none_offered", "no update is being offered"},
    {"update.not_offered", "no such update is being offered"},
    {"update.offered_already", "this version is being offered already"},
    {"update.too_large", "an update file is 4 GiB at most"},
}};

namespace {

// The blanks that HTTP allows around a field's value: space and tab, not line ends.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The flag of a Connect envelope whose message is compressed.
constexpr std::uint8_t kCompressedFlag = 1;

// Returns a view into the same characters, so it lives no longer than they do. Text made of blanks
// alone becomes empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Needs at least four characters. Each goes through uint8_t first because char may be signed: 0xff
// would otherwise become a negative number and spoil the higher bits. The order is big-endian, so
// 00 00 01 02 is 258.
std::uint32_t read_length(std::string_view at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[3]));
}

// Writes one JSON value at the writer's present place, which lets it stand alone as a unary body
// or under the "error" key of an end envelope.
void write_error_object(json::Writer& w, const ApiError& error) {
  w.begin_object();
  w.key("code");
  w.string(kind_text(error.kind));
  w.key("message");
  w.string(error.message);
  w.end_object();
}

ApiError invalid_request(std::string_view text) {
  return ApiError{std::string(text), ApiErrorKind::invalid_argument};
}

// The one chunk of a body, then its end.
boost::asio::awaitable<std::optional<std::string>> take_chunk(
    std::shared_ptr<std::optional<std::string>> chunk) {
  // Moving out of an optional leaves it engaged with a moved-from string. Without the reset the
  // next call would return another chunk and the body would not end.
  std::optional<std::string> taken = std::move(*chunk);
  chunk->reset();
  co_return taken;
}

}  // namespace

// A missing header is no match. Parameters after the semicolon are not compared, and neither is
// letter case: "Application/JSON ; charset=utf-8" matches "application/json".
bool content_type_is(const Request& request, std::string_view media_type) {
  auto it = request.message.find(http::field::content_type);
  if (it == request.message.end()) return false;
  const std::string_view value(it->value().data(), it->value().size());
  // A value with other than visible text is rejected before any part of it is compared.
  if (!is_visible_header_text(value)) return false;
  return boost::beast::iequals(trimmed(value.substr(0, value.find(';'))), media_type);
}

// An empty result means that the type is neither of the two unary ones. The stream types are not
// accepted here, so a streamed request sent to a unary call is refused.
std::optional<Codec> unary_codec(const Request& request) {
  if (content_type_is(request, kUnaryContentType)) return Codec::proto;
  if (content_type_is(request, kUnaryJsonType)) return Codec::json;
  return std::nullopt;
}

std::optional<Codec> stream_codec(const Request& request) {
  if (content_type_is(request, kStreamContentType)) return Codec::proto;
  if (content_type_is(request, kStreamJsonType)) return Codec::json;
  return std::nullopt;
}

// The status is fixed at 415 whatever the error's kind would give, and accept-post names the two
// types that the call takes, so a client can correct itself.
Response unsupported_codec_response(bool stream) {
  const ApiError error{std::string(stream ? kStreamWrongType : kUnaryWrongType),
                       ApiErrorKind::unimplemented};
  Response r = Response::text(415, "application/json", connect_error_body(error));
  r.headers.emplace_back(
      "accept-post", stream ? std::string(kStreamContentType) + ", " + std::string(kStreamJsonType)
                            : std::string(kUnaryContentType) + ", " + std::string(kUnaryJsonType));
  return r;
}

// An empty optional means that the request may go on. watch_call asks this before it checks the
// envelope, so a compressed message is refused with the coding's name and not with the general
// sentence of stream_request_payload.
std::optional<Response> compressed_request_refusal(const Request& request, bool stream,
                                                   Codec codec) {
  // A stream names its coding for the messages that it compresses, and marks each such envelope:
  // an envelope that is not compressed is read whatever the header names (clients name their
  // coding and compress only larger messages).
  if (stream) {
    // Only the first envelope's flags are looked at, since a request of this form holds exactly
    // one. An empty body passes here and is refused by stream_request_payload.
    const std::string_view body = request.message.body();
    if (body.empty() || (static_cast<std::uint8_t>(body[0]) & kCompressedFlag) == 0)
      return std::nullopt;
  }
  // Every field counts: a second one may name a coding that the first does not.
  for (auto [it, end] =
           request.message.equal_range(stream ? std::string_view("connect-content-encoding")
                                              : std::string_view("content-encoding"));
       it != end; ++it) {
    const std::string_view coding =
        trimmed(std::string_view(it->value().data(), it->value().size()));
    // An empty value and "identity" both say that nothing was compressed.
    if (coding.empty() || boost::beast::iequals(coding, "identity")) continue;
    // The coding is named back only when it is plain text.
    const ApiError error{
        is_visible_header_text(coding)
            ? "compressed requests are not taken (" + std::string(coding) +
                  "): send them uncompressed"
            : std::string("compressed requests are not taken: send them uncompressed"),
        ApiErrorKind::unimplemented};
    // A streamed call gets its error in an end envelope under status 200, a unary call as a JSON
    // body under the error's own status.
    Response r = stream ? stream_error_response(error, codec) : connect_error_response(error);
    // Tells the client the one coding that is taken, so that it can send the request again
    // uncompressed.
    r.headers.emplace_back(stream ? "connect-accept-encoding" : "accept-encoding", "identity");
    return r;
  }
  return std::nullopt;
}

// Compares whole sentences; a message with a name or number put into it has no id. The returned
// view points into the static table and stays valid.
std::optional<std::string_view> refusal_id_of(std::string_view message) {
  for (const auto& row : refusal_ids)
    if (row.message == message) return row.id;
  return std::nullopt;
}

std::string connect_error_body(const ApiError& error) {
  json::Writer w;
  write_error_object(w, error);
  return w.take();
}

// The kind decides the status, and a known sentence adds its id as a header. Most refusals need no
// id, so its absence is no error.
Response connect_error_response(ApiError error) {
  Response r = Response::text(static_cast<unsigned>(http_status(error.kind)), "application/json",
                              connect_error_body(error));
  if (auto id = refusal_id_of(error.message))
    r.headers.emplace_back(std::string(kRefusalHeader), std::string(*id));
  return r;
}

// For refusals that start from an HTTP status and have no ApiError; control_api_routes sets it as
// refusal_form of the procedures' routes. Statuses that are not named below keep
// "invalid_argument": 413 gives "resource_exhausted", 404 the default.
Response connect_refusal(unsigned status, std::string_view message) {
  std::string_view code = "invalid_argument";
  if (status == 413 || status == 431) code = "resource_exhausted";
  if (status == 503) code = "unavailable";
  if (status == 507) code = "resource_exhausted";
  json::Writer w;
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("message");
  w.string(message);
  w.end_object();
  return Response::text(status, "application/json", w.take());
}

// The string is made at its full size first, because the header is written in place at its front
// and the payload is copied behind it.
std::string encode_connect_envelope(std::uint8_t flags, std::string_view payload) {
  std::string out(kEnvelopeHeader + payload.size(), '\0');
  put_envelope_header(out.data(), flags, payload.size());
  std::ranges::copy(payload, out.begin() + kEnvelopeHeader);
  return out;
}

// Gives {"error":{"code":...,"message":...}} with the end-of-stream flag. The client's
// read_ask_envelopes looks for exactly this path, so the nesting must stay.
std::string error_envelope(const ApiError& error) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  write_error_object(w, error);
  w.end_object();
  return encode_connect_envelope(ConnectEnvelope::kEndStream, w.str());
}

// Has three outcomes: an empty optional when more bytes are needed, an error when the length is
// over the limit, or the first envelope, taken off the buffer's front. In the first two the buffer
// is untouched, so a caller can append bytes and ask again.
Answer<std::optional<ConnectEnvelope>> take_connect_envelope(std::string& buffer,
                                                             std::size_t max_payload) {
  if (buffer.size() < kEnvelopeHeader) return std::optional<ConnectEnvelope>{};
  const std::uint32_t length = read_length(std::string_view(buffer).substr(1, 4));
  // Judged from the header alone, before the payload is waited for. With a limit of 100, a length
  // of 101 is refused at once, and the caller does not go on gathering bytes for it.
  if (length > max_payload)
    return std::unexpected(invalid_request("a Connect envelope of " + std::to_string(length) +
                                           " bytes is more than the " +
                                           std::to_string(max_payload) + " taken"));
  // The subtraction cannot wrap because the header is known to be there. Adding the header to the
  // 32-bit length is avoided here.
  if (buffer.size() - kEnvelopeHeader < length) return std::optional<ConnectEnvelope>{};
  ConnectEnvelope envelope{static_cast<std::uint8_t>(buffer[0]),
                           buffer.substr(kEnvelopeHeader, length)};
  // The payload was copied out above, so erasing is harmless to it, and the next envelope then
  // starts at position 0.
  buffer.erase(0, kEnvelopeHeader + length);
  return std::optional<ConnectEnvelope>{std::move(envelope)};
}

// An empty optional means that the request is acceptable. The type is checked before the size, so
// a wrong type is reported even when the body is also too large.
std::optional<ApiError> check_unary_request(const Request& request) {
  if (!unary_codec(request))
    return ApiError{std::string(kUnaryWrongType), ApiErrorKind::unimplemented};
  if (request.message.body().size() > kConnectRequestMost) return invalid_request(kRequestTooLarge);
  return std::nullopt;
}

// The view points into the request's own body: the request must outlive it. watch_call keeps both
// in its frame until the message is decoded.
Answer<std::string_view> stream_request_payload(const Request& request) {
  if (!stream_codec(request))
    return std::unexpected(ApiError{std::string(kStreamWrongType), ApiErrorKind::unimplemented});
  const std::string_view body = request.message.body();
  // Also guards the reads below, which need a whole header.
  if (body.size() < kEnvelopeHeader || body.size() > kConnectRequestMost)
    return std::unexpected(invalid_request(kNotOneEnvelope));
  // The body has to be one envelope and nothing else: with a five-byte header, a length of 7 needs
  // a body of exactly 12 bytes. The sum is made in 64 bits, so a length near the 32-bit limit
  // cannot wrap round to a small size.
  if (body[0] != static_cast<char>(ConnectEnvelope::kMessage) ||
      std::uint64_t{read_length(body.substr(1, 4))} + kEnvelopeHeader != body.size())
    return std::unexpected(invalid_request(kNotOneUncompressedEnvelope));
  return body.substr(kEnvelopeHeader);
}

// The status is sent ahead of the chunks, so it is 200 whatever happens later; a failure is told
// in the end envelope.
Response stream_response(BodyChunks body, Codec codec) {
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type",
                         std::string(codec == Codec::json ? kStreamJsonType : kStreamContentType));
  r.stream = std::move(body);
  return r;
}

// A stream of one chunk. The text sits behind a shared pointer so that copies of the function
// share it, and the envelope is sent once even if the function was copied.
Response stream_error_response(const ApiError& error, Codec codec) {
  auto end = std::make_shared<std::optional<std::string>>(error_envelope(error));
  return stream_response([end] { return take_chunk(end); }, codec);
}

// ---------------------------------------------------------------------------------------------
// Stream bodies. Each keeps its state behind a shared pointer so that the body is a plain
// copyable function; a chunk is asked for only when the connection took the one before, so the
// port's stream is read no further ahead than the client.

namespace {

// The state that copies of one body function share. An empty stream means that the last envelope
// was already given out.
template <class T>
struct StreamBody {
  StreamBody(typename StepChannel<T>::Stream s, Codec c) : codec(c) {
    stream.emplace(std::move(s));
  }
  // Dropped once finished, which tells the senders behind it that nobody reads on.
  std::optional<typename StepChannel<T>::Stream> stream;
  Codec codec;
};

// Each call gives one chunk: a message, or the single end envelope, with the error if there is
// one. After the end envelope the next call finds no stream and ends the body.
template <class T>
boost::asio::awaitable<std::optional<std::string>> next_stream_chunk(
    std::shared_ptr<StreamBody<T>> body) {
  if (!body->stream) co_return std::nullopt;
  // Two levels to tell apart: no item is the normal end, an item without a value is an error, and
  // an item with a value is a message.
  auto item = co_await body->stream->next();
  if (item && *item) co_return message_envelope(**item, body->codec);
  // Done before the last envelope is returned, so the senders learn at once. The error is still
  // readable because item owns it.
  body->stream.reset();
  if (item) co_return error_envelope(item->error());
  co_return std::string(kEndEnvelope);
}

// Holds the snapshot until it is sent, then the watch alone. Both empty means that the body is
// over.
struct WatchBody {
  std::optional<v1::WatchClusterResponse> first;
  std::unique_ptr<WatchStream> watch;
  Codec codec = Codec::proto;
};

boost::asio::awaitable<std::optional<std::string>> next_watch_chunk(
    std::shared_ptr<WatchBody> body) {
  if (body->first) {
    // Encoded before the reset, which destroys the message. The snapshot goes out ahead of any
    // event, and the watch is not asked until the next call.
    std::string envelope = message_envelope(*body->first, body->codec);
    body->first.reset();
    co_return envelope;
  }
  if (!body->watch) co_return std::nullopt;
  auto event = co_await body->watch->next();
  // Dropping the watch makes later calls end at the check above and not ask a finished watch
  // again.
  if (!event) {
    body->watch.reset();
    co_return std::nullopt;
  }
  co_return message_envelope(*event, body->codec);
}

// Checks in order the type, the compression, the envelope and the message, then asks the port.
// Until the type is known there is no codec to answer a stream in, so that failure alone is a
// plain 415; the later ones are stream errors. Port and request are held by value across the
// suspensions.
boost::asio::awaitable<Response> watch_call(std::shared_ptr<ClusterPort> port, Request request) {
  const auto codec = stream_codec(request);
  if (!codec) co_return unsupported_codec_response(true);
  if (auto refused = compressed_request_refusal(request, true, *codec))
    co_return std::move(*refused);
  auto payload = stream_request_payload(request);
  if (!payload) co_return stream_error_response(payload.error(), *codec);
  auto decoded = decode_request<v1::WatchClusterRequest>(*payload, *codec);
  if (!decoded) co_return stream_error_response(decoded.error(), *codec);
  auto cluster = co_await port->get_cluster();
  // A port that refuses the snapshot ends the call here, before a watch is opened.
  if (!cluster) co_return stream_error_response(cluster.error(), *codec);
  v1::WatchClusterResponse first;
  first.set_snapshot(cluster->cluster.value_or_default());
  auto watch = co_await port->watch_cluster();
  co_return stream_response(watch_stream_body(std::move(first), std::move(watch), *codec), *codec);
}

}  // namespace

// Copies of the returned function share one StreamBody, so they advance the same stream and do not
// start it again.
template <class T>
BodyChunks connect_stream_body(typename StepChannel<T>::Stream stream, Codec codec) {
  auto body = std::make_shared<StreamBody<T>>(std::move(stream), codec);
  return [body] { return next_stream_chunk<T>(body); };
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here. A new streamed message needs its own line.
template BodyChunks connect_stream_body<v1::AskResponse>(StepChannel<v1::AskResponse>::Stream,
                                                         Codec);
template BodyChunks connect_stream_body<v1::PullModelResponse>(
    StepChannel<v1::PullModelResponse>::Stream, Codec);
template BodyChunks connect_stream_body<v1::JoinClusterResponse>(
    StepChannel<v1::JoinClusterResponse>::Stream, Codec);

// The watch is owned through a unique_ptr, which a copyable function cannot capture; the shared
// WatchBody makes that possible.
BodyChunks watch_stream_body(v1::WatchClusterResponse first, std::unique_ptr<WatchStream> watch,
                             Codec codec) {
  auto body = std::make_shared<WatchBody>(WatchBody{std::move(first), std::move(watch), codec});
  return [body] { return next_watch_chunk(body); };
}

// The handler keeps the port alive, and each call takes its own shared reference, so a stream
// being opened does not depend on the handler still existing.
Handler watch_cluster_handler(std::shared_ptr<ClusterPort> cluster) {
  return
      [port = std::move(cluster)](Request request) { return watch_call(port, std::move(request)); };
}

}  // namespace tavrin::api
