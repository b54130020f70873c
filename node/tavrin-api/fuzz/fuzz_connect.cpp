// The control API's Connect envelopes from arbitrary bytes. The first byte's low bit picks the
// reader:
//  - 0: a streamed body arriving in chunks. The second byte picks the payload bound, the third how
//    many chunk lengths follow; the rest is the body. Every envelope taken must encode back to
//    exactly the bytes it took, a wait or a refusal must leave the buffer as it was, and a refusal
//    comes only for a length past the bound.
//  - 1: one streamed request read whole. The second byte picks its Content-Type (one of a few, or
//    that many bytes of the input), and bit 3 of the first byte adds a second Content-Type after
//    the first. The answer must be the one the checks call for, and a payload must be the
//    envelope's own. (Bodies past the size bound are left to the unit tests: a megabyte per run
//    slows the fuzzer a hundredfold.)
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/api/connect.hpp"

using namespace tavrin;
using namespace tavrin::api;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t declared_length(std::string_view at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[1])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[3])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(at[4]));
}

constexpr std::array<std::size_t, 8> kBounds{0,
                                             1,
                                             5,
                                             64,
                                             65'535,
                                             kConnectRequestMost,
                                             0xFFFF'FFFFu,
                                             std::numeric_limits<std::size_t>::max()};

void read_in_chunks(std::string_view input) {
  if (input.size() < 2) return;
  const std::size_t bound = kBounds[static_cast<std::uint8_t>(input[0]) % kBounds.size()];
  const std::size_t cuts =
      std::min<std::size_t>(static_cast<std::uint8_t>(input[1]) % 16, input.size() - 2);
  const std::string_view lengths = input.substr(2, cuts);
  const std::string_view body = input.substr(2 + cuts);

  std::string buffer;
  std::size_t fed = 0, taken = 0;
  for (std::size_t chunk = 0; fed < body.size() || chunk == 0; ++chunk) {
    const std::size_t n =
        chunk < lengths.size() ? static_cast<std::uint8_t>(lengths[chunk]) : body.size() - fed;
    const std::string_view piece = body.substr(fed, n);
    buffer.append(piece);
    fed += piece.size();
    for (;;) {
      buffer.shrink_to_fit();  // so that a read past the bytes held is caught
      const std::string before = buffer;
      auto next = take_connect_envelope(buffer, bound);
      check(buffer == before || (next && *next));
      if (!next) {
        // Refused from a whole header whose length passes the bound; the stream ends there.
        check(before.size() >= kEnvelopeHeader && declared_length(before) > bound);
        check(next.error().kind == ApiErrorKind::invalid_argument && !next.error().message.empty());
        return;
      }
      if (!*next) {
        check(before.size() < kEnvelopeHeader ||
              before.size() - kEnvelopeHeader < declared_length(before));
        break;
      }
      const ConnectEnvelope& envelope = **next;
      check(envelope.payload.size() <= bound);
      const std::string again = encode_connect_envelope(envelope.flags, envelope.payload);
      check(body.substr(taken, again.size()) == again);
      check(before.substr(0, again.size()) == again && buffer == before.substr(again.size()));
      taken += again.size();
    }
    if (chunk >= lengths.size() && fed == body.size()) break;
  }
  check(fed == body.size() && taken + buffer.size() == body.size() && body.substr(taken) == buffer);
}

constexpr std::array<std::string_view, 7> kTypes{"application/connect+proto",
                                                 " Application/CONNECT+proto ;charset=utf-8",
                                                 "\tapplication/connect+proto\t",
                                                 "application/proto",
                                                 "application/connect+json",
                                                 "application/connect+proto\x01",
                                                 ""};

// Whether `value`, the first Content-Type, names a streamed media type.
bool streamed_type(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  const auto is = [&](std::string_view type) {
    if (value.size() != type.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != type[i]) return false;
    }
    return true;
  };
  return is(kStreamContentType) || is(kStreamJsonType);
}

void read_request(std::uint8_t options, std::string_view input) {
  if (input.empty()) return;
  const auto pick = static_cast<std::uint8_t>(input[0]);
  input.remove_prefix(1);
  std::optional<std::string_view> type;  // none: no Content-Type at all
  if (pick < kTypes.size()) {
    if (pick + 1u < kTypes.size()) type = kTypes[pick];
  } else {
    const std::size_t n = std::min<std::size_t>(pick - kTypes.size(), input.size());
    type = input.substr(0, n);
    input.remove_prefix(n);
  }

  Request request;
  if (type) request.message.set(http::field::content_type, *type);
  if (options & 8) request.message.insert(http::field::content_type, kStreamContentType);
  std::string& body = request.message.body();
  body.assign(input);
  body.shrink_to_fit();

  // The checks read the first Content-Type only.
  const std::optional<std::string_view> first = type            ? type
                                                : (options & 8) ? std::optional(kStreamContentType)
                                                                : std::nullopt;
  auto payload = stream_request_payload(request);
  if (!first || !streamed_type(*first)) {
    check(!payload && payload.error().kind == ApiErrorKind::unimplemented &&
          payload.error().message == kStreamWrongType);
    return;
  }
  if (body.size() < kEnvelopeHeader || body.size() > kConnectRequestMost) {
    check(!payload && payload.error() ==
                          ApiError{std::string(kNotOneEnvelope), ApiErrorKind::invalid_argument});
    return;
  }
  if (body[0] != 0 || std::uint64_t{declared_length(body)} + kEnvelopeHeader != body.size()) {
    check(!payload && payload.error() == ApiError{std::string(kNotOneUncompressedEnvelope),
                                                  ApiErrorKind::invalid_argument});
    return;
  }
  check(payload.has_value());
  check(payload->data() == body.data() + kEnvelopeHeader &&
        payload->size() == body.size() - kEnvelopeHeader);
  check(encode_connect_envelope(ConnectEnvelope::kMessage, *payload) == body);
  auto decoded =
      decode_request<v1::AskRequest>(*payload, stream_codec(request).value_or(Codec::proto));
  if (!decoded) check(decoded.error().message.starts_with(kMalformedRequest));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    read_request(data[0], input);
  else
    read_in_chunks(input);
  return 0;
}
