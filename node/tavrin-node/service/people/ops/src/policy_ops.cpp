// Policy, gifts, groups, the office network and measuring: requests become changes for the
// administrator's change road; the refusals come back as the person's sentence, classed.
#include "tavrin/service/people/policy_ops.hpp"

#include <algorithm>
#include <limits>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/device/budget.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/service/people/people_change.hpp"
#include "tavrin/service/people/rights.hpp"

namespace tavrin::service::people {

namespace cs = consensus::state;

namespace {

// Runs the change down the road; empty once it is committed.
template <class T>
PolicyAnswer<T> run(PeopleParts parts, cs::Change change) {
  // A change queued for a key app also comes back as an error, of kind Pending, so the caller sees
  // it as a refusal and T{} stands only for a change that was written.
  const auto refused = co_await run_people_change(std::move(parts), std::move(change));
  if (refused) co_return std::unexpected(refusal_of(*refused));
  co_return T{};
}

}  // namespace

std::expected<cs::Change, Refusal> policy_change(const v1::SetPolicyRequest& request) {
  // Guards the narrowing cast below, which would turn 256 into 0.
  if (request.reserve_percent > std::numeric_limits<std::uint8_t>::max())
    return std::unexpected(
        Refusal{"the reserve is 90 percent at most", RefusalKind::invalid_argument});
  cs::Policy policy;
  policy.earn = request.earn;
  policy.daily = request.daily;
  policy.departments = request.departments;  // ordered by name
  policy.reserve_percent = static_cast<std::uint8_t>(request.reserve_percent);
  return cs::Change(cs::change::SetPolicy{std::move(policy)});
}

std::expected<cs::Change, Refusal> give_change(const v1::GiveTokensRequest& request) {
  // An Ed25519 public key is 32 bytes long. A key of another length would turn into hex text that
  // matches no member, so it is refused before a change is made.
  if (!request.member || request.member->ed25519_public_key.size() != 32)
    return std::unexpected(Refusal{"the request names no member", RefusalKind::invalid_argument});
  return cs::Change(cs::change::Give{to_hex(request.member->ed25519_public_key), request.tokens});
}

// Removing a group is a change with the name and no group, so the budget and models of such a
// request are ignored. The name is trimmed in both cases, so that setting and removing with stray
// spaces meet the same group.
cs::Change group_change(const v1::SetGroupRequest& request) {
  cs::change::SetGroup change;
  change.name = std::string(trim_unicode(request.name));
  if (!request.remove) {
    cs::Group group;
    // A request without a budget gets the default message's bytes.
    group.budget = device::budget_to_bytes(request.budget ? *request.budget : v1::Budget{});
    group.models = request.models;
    change.group = std::move(group);
  }
  return cs::Change(std::move(change));
}

// A request without a network gives a change whose network is empty, which differs from a network
// with empty fields.
cs::Change api_network_change(const v1::SetApiNetworkRequest& request) {
  cs::change::SetApiNetwork change;
  if (request.network) {
    cs::ApiNetwork network;
    for (const auto& gateway : request.network->gateways)
      network.gateways.push_back(to_hex(gateway.ed25519_public_key));
    network.allowed = request.network->allowed;
    network.http = request.network->http;
    // Clamped before the cast: 70'000 becomes 65'535, where a bare cast would wrap it to 4'464.
    network.port =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(request.network->port, 65'535));
    change.network = std::move(network);
  }
  return cs::Change(std::move(change));
}

// The request is taken by value because a coroutine may outlive its caller's arguments. A request
// that policy_change refuses ends here, before the change road is entered.
PolicyAnswer<v1::SetPolicyResponse> set_policy(PeopleParts parts, v1::SetPolicyRequest request) {
  auto change = policy_change(request);
  if (!change) co_return std::unexpected(std::move(change.error()));
  co_return co_await run<v1::SetPolicyResponse>(std::move(parts), std::move(*change));
}

PolicyAnswer<v1::GiveTokensResponse> give_tokens(PeopleParts parts, v1::GiveTokensRequest request) {
  auto change = give_change(request);
  if (!change) co_return std::unexpected(std::move(change.error()));
  co_return co_await run<v1::GiveTokensResponse>(std::move(parts), std::move(*change));
}

// Building this change cannot fail, so its refusals come from the checks in submit_people_change.
PolicyAnswer<v1::SetGroupResponse> set_group(PeopleParts parts, v1::SetGroupRequest request) {
  cs::Change change = group_change(request);
  co_return co_await run<v1::SetGroupResponse>(std::move(parts), std::move(change));
}

PolicyAnswer<v1::SetApiNetworkResponse> set_api_network(PeopleParts parts,
                                                        v1::SetApiNetworkRequest request) {
  cs::Change change = api_network_change(request);
  co_return co_await run<v1::SetApiNetworkResponse>(std::move(parts), std::move(change));
}

// The change carries no data; it still passes the same administrator, approval and presence checks
// as the others.
PolicyAnswer<v1::MeasureAllResponse> measure_all(PeopleParts parts) {
  cs::Change change(cs::change::MeasureAll{});
  co_return co_await run<v1::MeasureAllResponse>(std::move(parts), std::move(change));
}

}  // namespace tavrin::service::people
