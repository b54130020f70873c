// Plans over gossip: signing the cluster's form and the rules by which a receiver takes a plan.
#include "tavrin/service/gossip/plans.hpp"

#include <algorithm>

#include <sodium.h>

#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/protocol/signed_bytes.hpp"

namespace tavrin::service::gossip {

namespace {

// An unset node names nobody. The comparison covers length as well as content, so a truncated key
// never matches.
bool names(const protocol::Optional<v1::NodeId>& node, const NodeId& id) {
  return node && std::ranges::equal(node->ed25519_public_key, id.bytes);
}

}  // namespace

v1::ClusterPlan sign_cluster_plan(const membership::ClusterKey& key,
                                  const v1::PlacementPlan& plan) {
  v1::ClusterPlan out;
  out.plan = plan.encode_to_bytes();
  SecretKey secret = membership::cluster_key_secret_bytes(key);
  auto signer = consensus::state::SigningKey::from_seed(secret.span());
  sodium_memzero(secret.bytes.data(), secret.bytes.size());
  // The signature covers the very bytes placed in the message, since a receiver checks it over the
  // plan as carried and does not encode it again. Signing has to come before the signer's secret
  // is wiped below.
  out.signature = signer.sign(protocol::cluster_plan_signed_bytes(out.plan));
  sodium_memzero(signer.secret.data(), signer.secret.size());
  return out;
}

bool plan_version_follows(const std::optional<v1::PlacementPlan>& current, std::uint64_t next) {
  if (!current) return true;
  // The first test refuses an equal version, whose difference of 0 would pass the second, and
  // keeps the unsigned subtraction from wrapping. From version 10, versions 11 to 65,546 follow;
  // 10 and 65,547 do not.
  return next > current->version && next - current->version <= kPlanVersionReach;
}

bool has_place_in(const v1::PlacementPlan& plan, const NodeId& id) {
  return std::ranges::any_of(plan.stages, [&](const v1::Stage& s) { return names(s.node, id); }) ||
         std::ranges::any_of(plan.replicas,
                             [&](const v1::Replica& r) { return names(r.node, id); });
}

bool take_gossiped_plan(const PlanGossipParts& parts, v1::PlacementPlan plan) {
  if (!parts.current || !parts.publish) return false;
  if (parts.follows_log && parts.follows_log()) return false;
  if (parts.public_plan->load()) return false;
  if (!plan_version_follows(parts.current(), plan.version)) return false;
  // The plan held may have changed since the version check above, so the result is that of
  // publish, which compares again when it stores.
  return parts.publish(std::move(plan));
}

bool take_cluster_plan(const PlanGossipParts& parts, const ClusterId& cluster,
                       const v1::ClusterPlan& message) {
  if (!parts.current || !parts.publish) return false;
  if (parts.follows_log && parts.follows_log()) return false;
  // The cluster key's signature over the plan's bytes as carried, then the plan itself.
  if (message.signature.size() != 64) return false;
  // The cluster id is itself the public key that the signature is checked against.
  auto key = network::node_id_from_bytes(cluster.bytes);
  if (!key) return false;
  if (!network::verify_signature(*key, protocol::cluster_plan_signed_bytes(message.plan),
                                 message.signature))
    return false;
  auto plan = v1::PlacementPlan::decode(message.plan);
  if (!plan) return false;
  // Set once signature and decoding have passed but before the checks on place and version: even a
  // ClusterPlan refused below ends plain plans here.
  parts.public_plan->store(true);
  const auto current = parts.current();
  // Within the ring already held, a plan without this device still goes on to the version check,
  // so a device at version 5 can take a version 6 that leaves it out.
  if ((!current || current->ring != plan->ring) && !has_place_in(*plan, parts.self)) return false;
  if (!plan_version_follows(current, plan->version)) return false;
  return parts.publish(std::move(*plan));
}

}  // namespace tavrin::service::gossip
