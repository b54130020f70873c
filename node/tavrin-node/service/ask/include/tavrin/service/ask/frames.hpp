#pragma once
// The frames of "tavrin/ask/1": one kind byte (0: one protobuf message, 1: an error text for the
// person who asked, 2: an error with its kind), the payload's length as 32-bit little-endian, then
// the payload. A reader takes at most 1,048,576 payload bytes and refuses a longer length before
// reading or allocating.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/network/endpoint.hpp"

namespace tavrin::service::ask {

inline constexpr std::uint8_t kFrameMessage = 0;
inline constexpr std::uint8_t kFrameError = 1;
inline constexpr std::uint8_t kFrameFailure = 2;
inline constexpr std::uint32_t kAskFrameLimit = 1'048'576;
inline constexpr std::string_view kFrameTooLarge = "a frame larger than a prompt can be";

struct AskFrame {
  std::uint8_t kind = kFrameMessage;
  Bytes payload;
};

// The payload of a kind-2 frame: a zero byte, the kind's name, a zero byte, then the text. The
// kind decides what the asker's client is told (come again, or a bad request), so it travels
// with the text rather than being guessed from it. No protobuf message begins with a zero byte:
// an older asker, which knows only kinds 0 and 1, refuses the frame instead of reading it as a
// step of the answer.
Bytes failure_payload(const Error& failure);
// The error a kind-1 or kind-2 frame carries. A kind-1 text, from a head that sends no kind, is
// Failed; so is a kind-2 frame whose kind this side does not know. Text that is not UTF-8 has its
// bad bytes replaced.
Error frame_failure(const AskFrame& frame);

// Writes one frame; the first write error, or the refusal of a payload whose length does not fit
// in 32 bits (then nothing is written).
network::Task<Result<void>> write_ask_frame(network::Stream& stream, std::uint8_t kind,
                                            std::span<const std::uint8_t> payload);

// Reads one frame. None when the stream ended (or failed) before a whole kind byte: the sender's
// normal end. An error when it ends or fails inside the length or the payload (the stream's own
// error), or when the length is above the limit (kFrameTooLarge, kind TooLarge).
network::Task<Result<std::optional<AskFrame>>> read_ask_frame(network::Stream& stream);

}  // namespace tavrin::service::ask
