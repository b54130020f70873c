#pragma once
// A small cluster for tests: a real cluster key, devices with real node keys, membership tokens
// issued with chosen rights, and an agreed state that lists them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/membership/token.hpp"

namespace tavrin::service::people::fixture {

using consensus::state::Agreed;
using consensus::state::SigningKey;
using membership::MemberRight;

struct Device {
  SigningKey key;
  std::string id;  // member id text

  NodeId node() const { return NodeId{key.public_key.bytes}; }
};

struct Cluster {
  membership::ClusterKey key = membership::ClusterKey::generate();
  Agreed state = consensus::state::empty_cluster_state();

  ClusterId id() const { return key.id(); }

  static Device device() {
    auto key = SigningKey::generate();
    EXPECT_TRUE(key.has_value());
    return Device{*key, key->id()};
  }

  Bytes token(const Device& d, const std::vector<MemberRight>& rights) const {
    auto t = membership::issue_membership_token(key, d.node(), rights, 1'700'000'000);
    EXPECT_TRUE(t.has_value());
    return *t;
  }

  // A new member whose token carries `rights`.
  Device join(const std::vector<MemberRight>& rights) {
    Device d = device();
    state.members[d.id] = token(d, rights);
    return d;
  }

  // Revokes the member's token as removing it would.
  void revoke(const Device& d) {
    auto m = membership::verify_membership_token(key.id(), d.node(), state.members.at(d.id), {});
    ASSERT_TRUE(m.has_value());
    for (const Bytes& r : m->revocation_ids) state.revoked.insert(to_hex(r));
  }
};

inline const std::vector<MemberRight> kAdminRights = {MemberRight::Node, MemberRight::User,
                                                      MemberRight::Admin};
inline const std::vector<MemberRight> kUserRights = {MemberRight::Node, MemberRight::User};

}  // namespace tavrin::service::people::fixture
