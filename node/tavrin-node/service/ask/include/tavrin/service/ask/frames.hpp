#pragma once
// The frames of "tavrin/ask/1": one kind byte (0: one protobuf message, 1: an error text for the
// person who asked), the payload's length as 32-bit little-endian, then the payload. A reader
// takes at most 1,048,576 payload bytes and refuses a longer length before reading or allocating.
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
inline constexpr std::uint32_t kAskFrameLimit = 1'048'576;
inline constexpr std::string_view kFrameTooLarge = "a frame larger than a prompt can be";

struct AskFrame {
  std::uint8_t kind = kFrameMessage;
  Bytes payload;
};

// Writes one frame; the first write error, or the refusal of a payload whose length does not fit
// in 32 bits (then nothing is written).
network::Task<Result<void>> write_ask_frame(network::Stream& stream, std::uint8_t kind,
                                            std::span<const std::uint8_t> payload);

// Reads one frame. None when the stream ended (or failed) before a whole kind byte: the sender's
// normal end. An error when it ends or fails inside the length or the payload (the stream's own
// error), or when the length is above the limit (kFrameTooLarge, kind TooLarge).
network::Task<Result<std::optional<AskFrame>>> read_ask_frame(network::Stream& stream);

}  // namespace tavrin::service::ask
