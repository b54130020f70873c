// The set id's form, the form decoding of a query value, and the search's query.
#include "tavrin/service/page/knowledge/query.hpp"

#include <algorithm>

#include "tavrin/common/percent.hpp"

namespace tavrin::service::page::knowledge {
namespace {

// Decimal digits after an optional "+", when they fit in 64 bits.
std::optional<std::uint64_t> plain_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Tested after the sign is gone, so a lone "+" is no number rather than 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `n` never wraps: from 1844674407370955161 a next digit 5 still
    // fits (UINT64_MAX), while a 6 gives none.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

bool is_knowledge_id(std::string_view text) {
  // With neither "/" nor "." allowed, an id joined to the knowledge folder can only name a direct
  // child of it.
  return !text.empty() && text.size() <= 40 && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

SearchQuery search_query(std::optional<std::string_view> query) {
  SearchQuery out;
  if (!query) return out;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with("q=")) {
      out.question = percent_decode(piece.substr(2));
    } else if (piece.starts_with("k=")) {
      const auto n = plain_number(piece.substr(2));
      // 0 becomes 1 and 500 becomes 20. An unreadable later piece also undoes an earlier good one:
      // "k=3&k=x" gives 6.
      out.k = n ? std::clamp<std::uint64_t>(*n, 1, kHitsMost) : kHitsByDefault;
    }
    // Must come before the cut: npos + 1 wraps to 0, and the last piece would be read for ever.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace tavrin::service::page::knowledge
