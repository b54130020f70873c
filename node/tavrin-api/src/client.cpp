// The control API's client: the exchange over the outgoing client, its failures told in the
// commands' own sentences, and the envelopes of an `Ask` answer.
#include "tavrin/api/client.hpp"

#include <fmt/format.h>

#include <boost/beast/http/error.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

#include "tavrin/api/outgoing.hpp"
#include "tavrin/common/ascii_case.hpp"

namespace tavrin::api {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNotHttp = "the service answered something that is not HTTP";
constexpr std::string_view kMalformedChunked = "a malformed chunked answer";
// The service answers most calls at once, but an `Ask` may wait its turn in a queue: only a
// service that stays silent far longer than that is taken for stuck.
constexpr OutgoingLimits kLimits{15s, 10min, std::nullopt, kAnswerLimit};

// Used where the connection itself failed; the system's own text for the code ends the sentence.
Error broke(std::string_view address_text, const boost::system::error_code& ec) {
  return Error(ErrorKind::Io, fmt::format("the call to {} broke: {}", address_text, ec.message()));
}

// Header values may come in any letter case and may list several codings, so a lowered copy is
// searched: "gzip, Chunked" counts. A missing header means not chunked.
bool is_chunked(const OutgoingHead& head) {
  const std::string* coding = head.header("transfer-encoding");
  if (coding == nullptr) return false;
  std::string lower = *coding;
  for (char& c : lower) c = ascii_lower(c);
  return lower.find("chunked") != std::string::npos;
}

// The outgoing client's failure as the commands tell it. Past a good head, whatever breaks a
// chunked body (its sizes, its end, its trailer) is one fault.
Error call_error(const OutgoingError& e, std::string_view address_text, bool chunked) {
  // These failures already carry a sentence that fits, and no step of the exchange would explain
  // them better, so they pass through unchanged.
  if (e.fault == OutgoingFault::timed_out || e.fault == OutgoingFault::too_large ||
      e.step == OutgoingStep::preparing)
    return e.error();
  // Separates a socket failure from a parser's complaint. A connection reset has the system
  // category, while Beast's HTTP errors have a category of their own; the cases below choose
  // between "broke" and "corrupt" by it.
  const bool system = e.cause.category() == boost::system::system_category();
  switch (e.step) {
    case OutgoingStep::connecting:
      return Error(
          ErrorKind::Unavailable,
          fmt::format("no Tavrin service answers on {} ({}): is tavrin-node serve running?",
                      address_text, e.cause.message()));
    // Before a good head, an error that is not the system's means that the bytes could not be read
    // as HTTP, for example when another kind of server listens on the port.
    case OutgoingStep::head:
      if (system) return broke(address_text, e.cause);
      return Error(ErrorKind::Corrupt, std::string(kNotHttp));
    case OutgoingStep::body:
      if (chunked && !system) return Error(ErrorKind::Corrupt, std::string(kMalformedChunked));
      return broke(address_text, e.cause);
    default: return broke(address_text, e.cause);
  }
}

// The refusal's own sentence from a Connect error body, with a kind from its code.
Error refusal(unsigned status, std::string_view body) {
  // With exceptions turned off, text that is not JSON gives a discarded value. That is no object,
  // so an HTML error page ends at the plain status sentence below.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object()) {
    auto message = json.find("message");
    if (message != json.end() && message->is_string()) {
      // The kind for a missing code and for those not listed below: "failed_precondition", for
      // one, stays Refused.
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
  // Reached when the body has no usable message: a 404 with an empty body becomes "the service
  // answered 404".
  return Error(ErrorKind::Refused, fmt::format("the service answered {}", status));
}

}  // namespace

Error malformed_answer(const std::string& decoder_text) {
  return Error(ErrorKind::Corrupt, "a malformed answer: " + decoder_text);
}

// Posts one call and returns the raw body of a 200 answer. The parameters are taken by value
// because the coroutine suspends: they live in its frame, whatever happens to the caller's copies.
asio::awaitable<Result<std::string>> http_request_raw(ServiceAddress address, std::string method,
                                                      std::string content_type, std::string body) {
  // Kept apart from the request, which is moved away below, because the error sentences still need
  // it.
  const std::string address_text = address.address.text();
  OutgoingRequest request;
  request.method = "POST";
  request.url = fmt::format("http://{}{}/{}", address_text, kClusterServicePath, method);
  request.headers = {{"Content-Type", std::move(content_type)}};
  // With no key the header is left out, so that no empty bearer token is sent.
  if (!address.api_key.empty())
    request.headers.emplace_back("Authorization", "Bearer " + address.api_key);
  // The connection serves this one call and is not kept for another.
  request.headers.emplace_back("Connection", "close");
  request.body = std::move(body);
  request.limits = kLimits;
  // A service that refuses a request before taking all of its body is heard though the sending
  // broke: its answer says more than the broken write.
  auto call = co_await open_outgoing(std::move(request));
  // Opening failed, so there is no head to ask about chunks; false is the only possible answer.
  if (!call) co_return std::unexpected(call_error(call.error(), address_text, false));
  auto answer = co_await call->read_body();
  if (!answer)
    co_return std::unexpected(call_error(answer.error(), address_text, is_chunked(call->head())));
  // The status is judged after the body was read because the refusal's sentence is in the body. A
  // refused stream may still come with 200 and its error in the last envelope, which
  // read_ask_envelopes finds.
  if (call->head().status != 200) co_return std::unexpected(refusal(call->head().status, *answer));
  co_return std::move(*answer);
}

// Walks the envelopes of a body that is already complete: one flags byte, four length bytes, then
// the payload. Text pieces are joined in order until the end envelope, and an error found there
// replaces the text gathered so far.
Result<AskAnswer> read_ask_envelopes(std::string_view body) {
  AskAnswer out;
  std::size_t at = 0;
  // Never wraps: at grows by five only after this test, and by length only after the check below,
  // so it stays within the body.
  while (body.size() - at >= 5) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(body.data() + at);
    const std::uint8_t flags = p[0];
    // Big-endian: the bytes 00 00 01 02 give 1 * 256 + 2 = 258.
    const std::uint64_t length = (std::uint64_t{p[1]} << 24) | (std::uint64_t{p[2]} << 16) |
                                 (std::uint64_t{p[3]} << 8) | std::uint64_t{p[4]};
    at += 5;
    // Compared with what is left, so a length that runs past the body is refused before the
    // payload is cut out.
    if (length > body.size() - at) return fail(ErrorKind::Corrupt, "a malformed answer");
    std::string_view payload = body.substr(at, length);
    at += length;
    // The end-of-stream envelope holds JSON even when the messages are protobuf, so it must not
    // reach the decoder below.
    if (flags & 0x02) {
      auto json = nlohmann::json::parse(payload, nullptr, false);
      if (!json.is_discarded()) {
        // The pointer lookup is false when either level is missing, so a plain {} counts as a good
        // end.
        const auto* message = json.contains(nlohmann::json::json_pointer("/error/message"))
                                  ? &json.at(nlohmann::json::json_pointer("/error/message"))
                                  : nullptr;
        if (message != nullptr && message->is_string()) {
          // The inner object has the same shape as a unary error body, so the same mapping of
          // codes serves. The 400 never shows: refusal uses the status only without a message, and
          // one was just found.
          Error e = refusal(400, json.value("error", nlohmann::json::object()).dump());
          return std::unexpected(std::move(e));
        }
      }
      // A good end: whatever follows this envelope is not read.
      return out;
    }
    auto step = v1::AskResponse::decode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    if (!step) return std::unexpected(malformed_answer(step.error().message()));
    // Pieces add up, while a done step sets the token count. The sum is made in 64 bits, so it
    // cannot wrap at 32.
    if (const auto* piece = step->piece())
      out.text += *piece;
    else if (const auto* done = step->done())
      out.tokens = std::uint64_t{done->prompt_tokens} + done->generated_tokens;
  }
  return out;
}

// Wraps the question in one envelope, posts it and reads the answer after the whole body has
// arrived; the text is not handed on piece by piece.
asio::awaitable<Result<AskAnswer>> ask_stream(ServiceAddress address, v1::AskRequest request) {
  Bytes encoded = request.encode_to_bytes();
  // The envelope's length field has 32 bits, and the cast below would silently cut a larger size.
  if (encoded.size() > std::numeric_limits<std::uint32_t>::max())
    co_return fail(ErrorKind::TooLarge, "the question is too large");
  const auto n = static_cast<std::uint32_t>(encoded.size());
  std::string envelope;
  envelope.reserve(5 + encoded.size());
  // Flags of zero mark an ordinary, uncompressed message, the kind that stream_request_payload
  // accepts on the service's side.
  envelope += '\0';
  // Highest byte first, the mirror of the reading above: 258 is sent as 00 00 01 02.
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
