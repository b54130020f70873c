// The head's pieces between the logits and the answer: logit rows, the greedy choice, answer text
// from byte pieces, timings.
#include "tavrin/ring/head_text.hpp"

#include <algorithm>
#include <cstring>

#include "tavrin/common/utf8.hpp"

namespace tavrin::ring {

std::vector<std::vector<float>> logit_rows(std::span<const std::uint8_t> bytes,
                                           std::uint32_t vocab) {
  const std::size_t width = std::max<std::uint32_t>(vocab, 1);
  const std::size_t values = bytes.size() / 4;
  std::vector<std::vector<float>> rows;
  rows.reserve(values / width);
  for (std::size_t r = 0; (r + 1) * width <= values; ++r) {
    std::vector<float> row(width);
    std::memcpy(row.data(), bytes.data() + r * width * 4, width * 4);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::int32_t> greedy_tokens(const std::vector<std::vector<float>>& rows) {
  std::vector<std::int32_t> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < row.size(); ++i)
      if (row[i] > row[best]) best = i;
    out.push_back(static_cast<std::int32_t>(best));
  }
  return out;
}

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Checks the sequence at the start of s: its length when valid, else 0 with bad set to how many
// bytes make the invalid sequence, or bad 0 when s ends inside a character that may still end well.
// The shared check has no answer for that last case, which a stream cut anywhere needs: a cut
// character waits for the rest of it, while bytes that can never end well come out at once.
std::size_t sequence_at(std::string_view s, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  bad = 0;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;  // unfinished
    const unsigned char x = b(i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      bad = i;
      return 0;
    }
  }
  return len;
}

}  // namespace

std::string push_piece_bytes(std::string& pending, std::span<const std::uint8_t> piece) {
  pending.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  std::string out;
  std::size_t i = 0;
  while (i < pending.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(std::string_view(pending).substr(i), bad);
    if (n > 0) {
      out.append(pending, i, n);
      i += n;
    } else if (bad > 0) {
      out += kReplacement;
      i += bad;
    } else {
      break;  // an unfinished character stays pending
    }
  }
  pending.erase(0, i);
  return out;
}

std::string flush_piece_bytes(std::string& pending) {
  std::string out = lossy_utf8(pending);
  pending.clear();
  return out;
}

AnswerTimings answer_timings(const std::vector<std::chrono::nanoseconds>& stamps) {
  AnswerTimings t;
  if (stamps.empty()) return t;
  t.first_token = stamps.front();
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    const auto gap = std::max(stamps[i] - stamps[i - 1], std::chrono::nanoseconds(0));
    if (gap >= t.longest_gap) t.longest_gap = gap;
  }
  if (stamps.size() >= 2) {
    const auto span = stamps.back() - stamps.front();
    t.average_gap = span / static_cast<std::int64_t>(stamps.size() - 1);
  }
  return t;
}

double duration_ms(std::chrono::nanoseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = d - s;
  return (static_cast<double>(s.count()) + static_cast<double>(ns.count()) / 1e9) * 1000.0;
}

}  // namespace tavrin::ring
