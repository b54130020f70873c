#pragma once
// Cluster-wide settings that only administrators change: how people get tokens, gifts from the
// reserve, device groups, the office API's network and a new measurement of every device. Each
// turns its request into one change and sends it down the administrator's change road; and the
// administrator test that other operations begin with.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/v1/service.hpp"

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/change.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/service/people/authorize.hpp"
#include "tavrin/service/people/people_parts.hpp"
#include "tavrin/service/people/refusal.hpp"

namespace tavrin::service::people {

// The changes the requests become; the refusal of a request that cannot become one.
std::expected<consensus::state::Change, Refusal> policy_change(const v1::SetPolicyRequest& request);
std::expected<consensus::state::Change, Refusal> give_change(const v1::GiveTokensRequest& request);
consensus::state::Change group_change(const v1::SetGroupRequest& request);
consensus::state::Change api_network_change(const v1::SetApiNetworkRequest& request);

template <class T>
using PolicyAnswer = network::Task<std::expected<T, Refusal>>;

PolicyAnswer<v1::SetPolicyResponse> set_policy(PeopleParts parts, v1::SetPolicyRequest request);
PolicyAnswer<v1::GiveTokensResponse> give_tokens(PeopleParts parts, v1::GiveTokensRequest request);
PolicyAnswer<v1::SetGroupResponse> set_group(PeopleParts parts, v1::SetGroupRequest request);
PolicyAnswer<v1::SetApiNetworkResponse> set_api_network(PeopleParts parts,
                                                        v1::SetApiNetworkRequest request);
PolicyAnswer<v1::MeasureAllResponse> measure_all(PeopleParts parts);

}  // namespace tavrin::service::people
