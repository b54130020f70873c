#pragma once
// The head's small pieces between the logits and the answer: rows of logits, the greedy choice,
// answer text that arrives as byte pieces cut anywhere in a UTF-8 character, and the timings of
// an answer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::ring {

// Reads f32 little-endian values (a trailing remainder under 4 bytes is ignored) as rows of
// vocab values (0 counting as 1); a last row shorter than that is dropped.
std::vector<std::vector<float>> logit_rows(std::span<const std::uint8_t> bytes,
                                           std::uint32_t vocab);
// The index of the largest value of each row, the first one on ties.
std::vector<std::int32_t> greedy_tokens(const std::vector<std::vector<float>>& rows);

// Appends the piece to the pending bytes and returns the text that is complete: invalid
// sequences become U+FFFD, an unfinished character at the end stays pending.
[[nodiscard]] std::string push_piece_bytes(std::string& pending,
                                           std::span<const std::uint8_t> piece);
// What is still pending, every invalid or unfinished sequence replaced by U+FFFD; empties it.
[[nodiscard]] std::string flush_piece_bytes(std::string& pending);

struct AnswerTimings {
  std::chrono::nanoseconds first_token{0};
  std::chrono::nanoseconds longest_gap{0};
  std::optional<std::chrono::nanoseconds> average_gap;  // absent below two tokens
};
// From each token's time since the answer started.
AnswerTimings answer_timings(const std::vector<std::chrono::nanoseconds>& stamps);

// (seconds + nanoseconds / 10^9) * 1000.
double duration_ms(std::chrono::nanoseconds d);

}  // namespace tavrin::ring
