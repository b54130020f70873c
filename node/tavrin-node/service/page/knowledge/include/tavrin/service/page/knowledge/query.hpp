#pragma once
// What the knowledge routes read of a request's address: a set's id, and the question and the
// number of hits of a search, from the raw query text (its values decoded by
// `percent_decode`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::service::page::knowledge {

// 1 to 40 ASCII letters, digits or "-": the form of every set id in a path.
bool is_knowledge_id(std::string_view text);

inline constexpr std::uint64_t kHitsMost = 20;
inline constexpr std::uint64_t kHitsByDefault = 6;

struct SearchQuery {
  std::string question;  // decoded, untrimmed; empty when the query has no "q="
  std::uint64_t k = kHitsByDefault;
};
// The query split at "&": "q=" gives the question, "k=" the number of hits (decimal digits after
// an optional "+", held to 1..20; anything else, or a number past 64 bits, gives 6); a later piece
// of the same key replaces an earlier one, other pieces are passed over.
SearchQuery search_query(std::optional<std::string_view> query);

}  // namespace tavrin::service::page::knowledge
