// API keys: making, revoking and checking them. The key text leaves this file only in the answer
// to the one who made it; everything kept or written holds its hash.
#include "tavrin/service/people/api_keys.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/secret_text.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/consensus/state/apply.hpp"
#include "tavrin/service/log/checks.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::people {

namespace cs = consensus::state;

namespace {

// Makes, revokes and checks API keys, which the agreed state keeps by an id cut from the key's
// hash. create_key and revoke_key work only on a computer that runs the log: each asks
// may_manage_key about one copy of the agreed state, then sends a single change through
// submit_change. The checks read the applied state instead; key_is_valid, key_name and key_record
// all come down to key_in, which hashes the given text and searches for that hash.
template <class T>
using KeyAnswer = std::expected<T, Refusal>;

// Without a 32-byte owner key in the request, the API key belongs to this device.
std::string owner_hex(const v1::CreateKeyRequest& request, const NodeId& self) {
  if (request.owner && request.owner->ed25519_public_key.size() == 32)
    return to_hex(request.owner->ed25519_public_key);
  return to_hex(self.bytes);
}

}  // namespace

// The prefix is part of the key: create_key hashes the whole text, so a check must be given the
// prefix too.
Result<std::string> new_api_key() {
  auto secret = new_secret_text();
  if (!secret) return std::unexpected(secret.error());
  return std::string(kKeyTextPrefix) + *secret;
}

// Derived from the hash alone, so the id can be shown and logged without the key text. A hash that
// begins with 0123456789abcdef gives the prefix followed by 0123456789ab.
std::string api_key_id(std::string_view hash) {
  return std::string(kKeyIdPrefix) + std::string(hash.substr(0, 12));
}

// An administrator who is a member manages every key, a developer only its own. An administrator's
// role without membership falls through to the last line, which wants a developer, and so gives
// false.
bool may_manage_key(const cs::Agreed& agreed, std::string_view acting_hex,
                    std::string_view owner_hex, const std::optional<ClusterId>& cluster) {
  const cs::Role role = people::lookup_person(agreed, acting_hex, cluster).role;
  if (agreed.members.contains(std::string(acting_hex)) && role == cs::Role::Admin) return true;
  return acting_hex == owner_hex && role == cs::Role::Developer;
}

network::Task<KeyAnswer<v1::CreateKeyResponse>> create_key(PeopleParts parts,
                                                           v1::CreateKeyRequest request) {
  // 1.
  if (!parts.log.runs_raft())
    co_return std::unexpected(
        Refusal{"only a computer of the cluster makes keys", RefusalKind::failed_precondition});
  // 2-4.
  const std::string owner = owner_hex(request, parts.device.id());
  auto text = new_api_key();
  if (!text)
    co_return std::unexpected(
        Refusal{"the system gave no randomness", RefusalKind::failed_precondition});
  // From here on the change carries only the hash and the id; the text stays in this coroutine
  // until the answer.
  const std::string hash = hash_api_key(*text);
  const std::string id = api_key_id(hash);
  // 5.
  cs::ApiKey key;
  key.owner = owner;
  key.name = std::string(trim_unicode(request.name));
  key.hash = hash;
  key.system = request.system;
  key.tokens_day = request.tokens_day;
  key.per_minute = request.per_minute;
  key.models = std::move(request.models);
  key.from = std::move(request.from);
  key.ends_ms = request.ends_unix_ms;
  // 6-7. On one copy of the agreed state; nothing is held while the log is written.
  const cs::Agreed agreed = *parts.log.agreed();
  const std::optional<ClusterId> cluster = parts.device.cluster();
  if (!people::may_manage_key(agreed, to_hex(parts.device.id().bytes), owner, cluster))
    co_return std::unexpected(Refusal{"only an admin makes others' keys; a developer makes its own",
                                      RefusalKind::permission_denied});
  cs::Change change(cs::change::AddKey{id, std::move(key)});
  // Checked before writing because this refusal keeps its own kind through refusal_of, while
  // submit_change gives back only a sentence, which becomes failed_precondition below.
  if (auto refused = log::check_change(agreed, change, cluster))
    co_return std::unexpected(refusal_of(std::move(*refused)));
  // 8-9. Signed by this node and written without an approval.
  const auto refused = co_await parts.log.submit_change(std::move(change));
  if (refused) co_return std::unexpected(Refusal{*refused, RefusalKind::failed_precondition});
  v1::CreateKeyResponse response;
  response.id = id;
  // Handed out only after the log took the change, so nobody receives a key that the cluster does
  // not know.
  response.key = std::move(*text);
  co_return response;
}

network::Task<KeyAnswer<v1::RevokeKeyResponse>> revoke_key(PeopleParts parts,
                                                           v1::RevokeKeyRequest request) {
  if (!parts.log.runs_raft())
    co_return std::unexpected(
        Refusal{"only a computer of the cluster revokes keys", RefusalKind::failed_precondition});
  // A copy of its own, so that `found` stays valid whatever the log does meanwhile. The
  // dereference rests on the runs_raft test above.
  const cs::Agreed agreed = *parts.log.agreed();
  const std::string id(trim_unicode(request.id));
  auto found = agreed.keys.find(id);
  if (found == agreed.keys.end())
    co_return std::unexpected(Refusal{"no such key", RefusalKind::failed_precondition});
  // Comes after the search because the owner is read from the key that was found, not from the
  // request.
  if (!people::may_manage_key(agreed, to_hex(parts.device.id().bytes), found->second.owner,
                              parts.device.cluster()))
    co_return std::unexpected(Refusal{"only an admin revokes others' keys; a developer its own",
                                      RefusalKind::permission_denied});
  cs::Change change(cs::change::RevokeKey{id});
  const auto refused = co_await parts.log.submit_change(std::move(change));
  if (refused) co_return std::unexpected(Refusal{*refused, RefusalKind::failed_precondition});
  co_return v1::RevokeKeyResponse{};
}

// Tests that a record exists and not what the name says, so a key with an empty name counts too.
bool key_is_valid(const core::LogAccess& log, std::string_view key) {
  return key_name(log, key).has_value();
}

namespace {

// The result points into `agreed` and lives no longer than it does; null when nothing matches.
const cs::ApiKey* key_in(const cs::Agreed& agreed, std::string_view key) {
  const std::string hash = hash_api_key(key);
  // Searches all keys, since the map is ordered by id and not by hash. The owner must still be a
  // member, so taking a device out of the cluster ends its keys without revoking each one.
  for (const auto& [id, k] : agreed.keys)
    if (k.hash == hash && agreed.members.contains(k.owner)) return &k;
  return nullptr;
}

}  // namespace

std::optional<std::string> key_name_in(const cs::Agreed& agreed, std::string_view key) {
  const cs::ApiKey* k = key_in(agreed, key);
  if (k == nullptr) return std::nullopt;
  return k->name;
}

std::optional<api::ApiKeyRecord> key_record(const core::LogAccess& log, std::string_view key) {
  // Must stay in scope until the record is built, because `k` points into it. Before any state has
  // been applied no key is known.
  const auto agreed = log.applied();
  if (!agreed) return std::nullopt;
  const cs::ApiKey* k = key_in(*agreed, key);
  if (k == nullptr) return std::nullopt;
  return api::ApiKeyRecord{k->name, k->ends_ms, k->from, k->hash};
}

std::optional<std::string> key_name(const core::LogAccess& log, std::string_view key) {
  auto record = key_record(log, key);
  if (!record) return std::nullopt;
  return std::move(record->name);
}

}  // namespace tavrin::service::people
