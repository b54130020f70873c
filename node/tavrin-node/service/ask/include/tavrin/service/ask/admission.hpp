#pragma once
// Whether a question may run on this head, decided against one copy of the agreed state: the API
// key it names (found by the SHA-256 of its text), a system key's model list, daily tokens and the
// reserve, a person's group, own tokens and right to the reserve. Each check gives nothing when
// it passes and the refusal's text otherwise. Token figures are in thousandths where they say so.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/types/cluster_id.hpp"

namespace tavrin::service::ask {

using consensus::state::Agreed;
using consensus::state::ApiKey;

inline constexpr std::string_view kUnknownKeyText = "that API key is not one of this cluster's";
inline constexpr std::string_view kReserveSpentText = "the reserve is spent: ask an administrator";
inline constexpr std::string_view kReserveRightText =
    "jobs on the reserve are a developer's or an administrator's";
inline constexpr std::string_view kEarnedTokensSpentText =
    "your tokens are spent: your devices earn more while they help the cluster, or ask an "
    "administrator";
inline constexpr std::string_view kDailyLimitText =
    "today's limit is reached: it comes back tomorrow, or ask an administrator";
// The tokens a check wants left, in thousandths: one whole token.
inline constexpr std::uint64_t kOneTokenMilli = 1000;

// SHA-256 of a key text's bytes as 64 lower-case hexadecimal digits: what the cluster keeps of a
// key.
std::string hash_api_key(std::string_view key);

// The account name under which a system key's tokens are counted: "key:" and the key's id.
std::string system_key_asker(std::string_view key_id);

struct FoundKey {
  std::string id;  // the key's id in the state's list of keys
  ApiKey key;
};
// The first key (in the order of the ids) whose hash is the SHA-256 of `key_text`, when its owner
// is a member and it has not ended by `now_ms`; nothing otherwise (also when a later key with the
// same hash would still count).
std::optional<FoundKey> find_api_key(const Agreed& state, std::string_view key_text,
                                     std::int64_t now_ms);

// A system key's limits in order: its model list (case counts), today's tokens, the reserve.
std::optional<std::string> check_key_limits(const Agreed& state, std::string_view key_id,
                                            const ApiKey& key, std::string_view model,
                                            std::int64_t now_ms);

struct KeyTokens {
  bool limited = false;    // the key has a daily limit
  std::uint64_t left = 0;  // whole tokens left today (0 when spent or not limited)
};
KeyTokens key_tokens_left(const Agreed& state, std::string_view key_id, const ApiKey& key,
                          std::int64_t now_ms);

// The person's group, when it lists models, must list this one (ASCII case ignored).
std::optional<std::string> check_group_model(const Agreed& state, std::string_view who,
                                             std::string_view model);
// At least one token left to the person, when the cluster counts their tokens.
std::optional<std::string> check_own_tokens(const Agreed& state, std::string_view who,
                                            std::int64_t now_ms,
                                            const std::optional<ClusterId>& cluster);
// A question on the reserve: a member who is a developer or an administrator, with at least one
// token of the reserve left when the cluster counts tokens.
std::optional<std::string> check_reserve(const Agreed& state, std::string_view who,
                                         const std::optional<ClusterId>& cluster);

// What the checks make of one question.
struct AdmissionAsk {
  std::string asker;             // the asking device's id in hexadecimal
  std::string api_key;           // the key text, empty for none
  bool reserve = false;          // the question asks to be paid from the reserve
  std::uint32_t max_tokens = 0;  // 0: as many as the head allows
  std::string model;             // the model of the plan this device follows, empty for none
};
struct Admitted {
  std::string who;  // whose tokens pay
  std::uint32_t max_tokens =
      0;                 // what the question runs with (trimmed to a system key's tokens left)
  bool reserve = false;  // paid from the reserve
};
// Runs the checks in order (the key, then a person's group and tokens or reserve, or a system
// key's limits) and gives whose question it is, or the first refusal's text.
std::expected<Admitted, std::string> admit_question(const Agreed& state, const AdmissionAsk& ask,
                                                    std::int64_t now_ms,
                                                    const std::optional<ClusterId>& cluster);

}  // namespace tavrin::service::ask
