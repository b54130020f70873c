// The checks that decide whether a question runs, over one copy of the agreed state.
#include "tavrin/service/ask/admission.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/service/people/tokens.hpp"

namespace tavrin::service::ask {

namespace cs = consensus::state;

namespace {

// Changes only A to Z, whatever the locale, so the bytes of a non-ASCII letter must match exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters of `b`
  // as `a` has, and would run past the end of a shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Whole tokens counted today under `asker`.
std::uint64_t used_today(const Agreed& state, const std::string& asker, std::int64_t now_ms) {
  // A day without an entry, or an asker without one in it, counts as zero tokens used.
  auto day = state.usage.find(cs::day_of(now_ms));
  if (day == state.usage.end()) return 0;
  auto it = day->second.find(asker);
  return it == day->second.end() ? 0 : it->second;
}

// Without a policy the reserve never counts as spent. With one, a remainder below one whole token
// already does.
bool reserve_is_spent(const Agreed& state) {
  return state.policy && people::reserve_tokens_left(state) < kOneTokenMilli;
}

}  // namespace

// SHA-256 of the key text, as hex. find_api_key compares this with the stored `hash`, so a change
// of digest or encoding here would leave the stored keys unmatched.
std::string hash_api_key(std::string_view key) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return to_hex(digest);
}

// The name a system key's usage is counted under. admit_question hands it on as `who`, admit_ask
// records the spent tokens under it, and used_today looks it up, so all must use the same form.
std::string system_key_asker(std::string_view key_id) { return "key:" + std::string(key_id); }

std::optional<FoundKey> find_api_key(const Agreed& state, std::string_view key_text,
                                     std::int64_t now_ms) {
  const std::string hash = hash_api_key(key_text);
  for (const auto& [id, key] : state.keys) {
    if (key.hash != hash) continue;
    // A matching key whose owner is no longer a member gives none, just as an unknown key does.
    if (!state.members.contains(key.owner)) return std::nullopt;
    // An end of 0 means the key does not expire; otherwise it stops working at the very
    // millisecond `ends_ms`.
    if (key.ends_ms != 0 && now_ms >= key.ends_ms) return std::nullopt;
    return FoundKey{id, key};
  }
  return std::nullopt;
}

std::optional<std::string> check_key_limits(const Agreed& state, std::string_view key_id,
                                            const ApiKey& key, std::string_view model,
                                            std::int64_t now_ms) {
  // An empty model list allows every model.
  if (!key.models.empty() &&
      std::find(key.models.begin(), key.models.end(), model) == key.models.end())
    return fmt::format("the key «{}» may not ask {}", key.name, model);
  if (key.tokens_day != 0 && used_today(state, system_key_asker(key_id), now_ms) >= key.tokens_day)
    return fmt::format("the key «{}» has spent its tokens for today", key.name);
  // Checked for every system key, since admit_question charges those to the reserve.
  if (reserve_is_spent(state)) return std::string(kReserveSpentText);
  return std::nullopt;
}

KeyTokens key_tokens_left(const Agreed& state, std::string_view key_id, const ApiKey& key,
                          std::int64_t now_ms) {
  if (key.tokens_day == 0) return {};
  const std::uint64_t used = used_today(state, system_key_asker(key_id), now_ms);
  // The subtraction is unsigned, so usage at or over the limit must give 0 rather than wrap: 1200
  // used of 1000 leaves 0, 940 used leaves 60.
  return {true, used >= key.tokens_day ? 0 : key.tokens_day - used};
}

std::optional<std::string> check_group_model(const Agreed& state, std::string_view who,
                                             std::string_view model) {
  // A person without a record or group, a group that is not in the state and a group with an empty
  // model list all leave the choice of model free.
  auto person = state.people.find(std::string(who));
  if (person == state.people.end() || person->second.group.empty()) return std::nullopt;
  auto group = state.groups.find(person->second.group);
  if (group == state.groups.end() || group->second.models.empty()) return std::nullopt;
  for (const auto& m : group->second.models)
    if (equal_ignoring_ascii_case(m, model)) return std::nullopt;
  return fmt::format("your group may not ask {}: ask your administrator", model);
}

std::optional<std::string> check_own_tokens(const Agreed& state, std::string_view who,
                                            std::int64_t now_ms,
                                            const std::optional<ClusterId>& cluster) {
  if (!state.policy) return std::nullopt;
  const auto left = people::tokens_left_milli(state, who, now_ms, cluster);
  // No value means no limit applies. Otherwise at least one whole token must be left for the
  // question to start.
  if (!left || *left >= kOneTokenMilli) return std::nullopt;
  return std::string(state.policy->earn ? kEarnedTokensSpentText : kDailyLimitText);
}

std::optional<std::string> check_reserve(const Agreed& state, std::string_view who,
                                         const std::optional<ClusterId>& cluster) {
  const std::string id(who);
  const cs::Role role = people::lookup_person(state, id, cluster).role;
  // The reserve needs both membership and the Admin or Developer role; the role alone is not
  // enough.
  if (!state.members.contains(id) || (role != cs::Role::Admin && role != cs::Role::Developer))
    return std::string(kReserveRightText);
  if (reserve_is_spent(state)) return std::string(kReserveSpentText);
  return std::nullopt;
}

std::expected<Admitted, std::string> admit_question(const Agreed& state, const AdmissionAsk& ask,
                                                    std::int64_t now_ms,
                                                    const std::optional<ClusterId>& cluster) {
  Admitted admitted{ask.asker, ask.max_tokens, ask.reserve};
  if (!ask.api_key.empty()) {
    auto found = find_api_key(state, ask.api_key, now_ms);
    if (!found) return std::unexpected(std::string(kUnknownKeyText));
    // A system key is settled entirely in this branch: its own limits and the reserve decide, and
    // the group and personal checks below are skipped.
    if (found->key.system) {
      admitted.who = system_key_asker(found->id);
      if (auto refused = check_key_limits(state, found->id, found->key, ask.model, now_ms))
        return std::unexpected(std::move(*refused));
      const KeyTokens left = key_tokens_left(state, found->id, found->key, now_ms);
      if (left.limited) {
        // check_key_limits has already refused a key with nothing left, so at least 1 remains
        // here; the upper bound keeps a large 64-bit remainder from being cut off by the cast.
        const std::uint32_t allowance = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(left.left, 1, std::numeric_limits<std::uint32_t>::max()));
        // A request of 0 sets no limit of its own and takes the whole allowance. With 60 tokens
        // left, 0 or 200 becomes 60, while 50 stays.
        if (admitted.max_tokens == 0 || admitted.max_tokens > allowance)
          admitted.max_tokens = allowance;
      }
      admitted.reserve = true;
      return admitted;
    }
    // With a personal key the owner replaces the asking device, so the owner's group and tokens
    // are checked below and the owner is charged.
    admitted.who = found->key.owner;
  }
  if (auto refused = check_group_model(state, admitted.who, ask.model))
    return std::unexpected(std::move(*refused));
  // Just one purse is checked, the one that will pay: a question on the reserve passes even when
  // the person's own tokens are used up.
  auto refused = ask.reserve ? check_reserve(state, admitted.who, cluster)
                             : check_own_tokens(state, admitted.who, now_ms, cluster);
  if (refused) return std::unexpected(std::move(*refused));
  return admitted;
}

}  // namespace tavrin::service::ask
