#pragma once
// API keys: programs reach the cluster's models with a secret key text that is shown once, when
// the key is made; the cluster keeps only its SHA-256. Making and revoking keys, who may manage
// whose keys, and the two questions the HTTP servers ask of a presented key.
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/v1/service.hpp"

#include "tavrin/api/cluster_port.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/ask/admission.hpp"
#include "tavrin/service/core/log_access.hpp"
#include "tavrin/service/people/people_parts.hpp"
#include "tavrin/service/people/refusal.hpp"
#include "tavrin/types/cluster_id.hpp"

namespace tavrin::service::people {

inline constexpr std::string_view kKeyTextPrefix = "tv-";
inline constexpr std::string_view kKeyIdPrefix = "key_";

// "tv-" and 32 fresh bytes from the system's random source in unpadded URL-safe base64 (46
// characters in all); fails only when the random source does.
[[nodiscard]] Result<std::string> new_api_key();
// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
using ask::hash_api_key;
// "key_" and the first 12 digits of a key hash.
std::string api_key_id(std::string_view hash);

// An administrator member manages every key; otherwise only the owner itself, and only as a
// developer. Ids are node ids in lower-case hexadecimal.
bool may_manage_key(const consensus::state::Agreed& agreed, std::string_view acting_hex,
                    std::string_view owner_hex, const std::optional<ClusterId>& cluster);

// Makes a key (owned by the request's 32-byte owner, else by this device) and writes it to the
// cluster log; the answer carries the key text, which nothing keeps.
network::Task<std::expected<v1::CreateKeyResponse, Refusal>> create_key(
    PeopleParts parts, v1::CreateKeyRequest request);
network::Task<std::expected<v1::RevokeKeyResponse, Refusal>> revoke_key(
    PeopleParts parts, v1::RevokeKeyRequest request);

// The name of the first key with the text's hash whose owner is still a member of `agreed`.
std::optional<std::string> key_name_in(const consensus::state::Agreed& agreed,
                                       std::string_view key);
// Whether the text is a key of the cluster whose owner is still a member (false on a phone).
bool key_is_valid(const core::LogAccess& log, std::string_view key);
// That key's name; none when it is no such key.
std::optional<std::string> key_name(const core::LogAccess& log, std::string_view key);
// That key's record as the access guard checks it: name, end and the addresses it may come from.
std::optional<api::ApiKeyRecord> key_record(const core::LogAccess& log, std::string_view key);

}  // namespace tavrin::service::people
