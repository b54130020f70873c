// API keys: the form of a key, who may manage whose keys, and making, checking and revoking keys
// for a computer alone in its cluster; the cluster keeps only a key's hash.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "lone_people.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/records.hpp"
#include "tavrin/service/people/api_keys.hpp"
#include "tavrin/test_support/run.hpp"

using namespace tavrin;
using namespace tavrin::service::people;
namespace cs = tavrin::consensus::state;
using tavrin::service::people::Refusal;
using tavrin::service::people::RefusalKind;

namespace {

// A node id of the wire of `length` bytes, each `fill`: a malformed one when the length is not 32.
v1::NodeId filled_node_id(std::size_t length, std::uint8_t fill) {
  v1::NodeId id;
  id.ed25519_public_key.assign(length, fill);
  return id;
}

}  // namespace

TEST(ApiKeyForm, TextHashAndId) {
  auto a = new_api_key();
  auto b = new_api_key();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 46u);
  EXPECT_TRUE(a->starts_with("tv-"));
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 3),
      std::string::npos);
  EXPECT_EQ(hash_api_key("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(api_key_id(hash_api_key("abc")), "key_ba7816bf8f01");
}

TEST(ApiKeyRights, AnAdminManagesAllADeveloperItsOwnAUserNone) {
  cs::Agreed agreed;
  for (const char* id : {"admin", "dev", "user", "dev2"}) agreed.members[id] = {};
  agreed.people["admin"].role = cs::Role::Admin;
  agreed.people["dev"].role = cs::Role::Developer;
  agreed.people["dev2"].role = cs::Role::Developer;
  agreed.people["user"].role = cs::Role::User;
  agreed.people["gone-admin"].role =
      cs::Role::Admin;  // a person record of a device no longer a member
  struct Case {
    const char* acting;
    const char* owner;
    bool may;
  };
  for (const auto& c : std::vector<Case>{{"admin", "dev", true},
                                         {"admin", "admin", true},
                                         {"dev", "dev", true},
                                         {"dev", "dev2", false},
                                         {"user", "user", false},
                                         {"gone-admin", "dev", false},
                                         {"stranger", "stranger", false}})
    EXPECT_EQ(service::people::may_manage_key(agreed, c.acting, c.owner, std::nullopt), c.may)
        << c.acting << " for " << c.owner;
}

TEST(ApiKeyCheck, AKeyCountsOnlyWhileItsOwnerIsAMember) {
  cs::Agreed agreed;
  agreed.members["owner"] = {};
  const std::string text = "tv-some-key";
  cs::ApiKey key;
  key.owner = "owner";
  key.name = "scripts";
  key.hash = hash_api_key(text);
  agreed.keys[api_key_id(key.hash)] = key;
  EXPECT_EQ(key_name_in(agreed, text), "scripts");
  EXPECT_EQ(key_name_in(agreed, "tv-other-key"), std::nullopt);
  agreed.members.erase("owner");  // the owner was removed; the key is still listed
  EXPECT_EQ(key_name_in(agreed, text), std::nullopt);
}

TEST(ApiKeys, APhoneNeitherMakesNorRevokesNorKnowsKeys) {
  const auto key = network::NodeKey::generate();
  const DeviceTable devices{"devices"};
  auto phone = lone::concern(lone::handles(key, devices));
  v1::CreateKeyRequest create;
  create.name = "scripts";
  auto made = test_support::run_to_value(create_key(phone->parts(), create));
  EXPECT_EQ(made.error(), (Refusal{"only a computer of the cluster makes keys",
                                   RefusalKind::failed_precondition}));
  v1::RevokeKeyRequest revoke;
  revoke.id = "key_000000000000";
  auto revoked = test_support::run_to_value(revoke_key(phone->parts(), revoke));
  EXPECT_EQ(revoked.error(), (Refusal{"only a computer of the cluster revokes keys",
                                      RefusalKind::failed_precondition}));
  EXPECT_FALSE(key_is_valid(phone->parts().log, "tv-anything"));
  EXPECT_EQ(key_name(phone->parts().log, "tv-anything"), std::nullopt);
}

TEST(ApiKeys, MadeShownOnceCheckedAndRevokedOnAComputer) {
  test_support::run_async([]() -> network::Task<void> {
    lone::Computer home;
    const std::string me = home.me();

    // An owner of 31 bytes is no refusal: the key is this device's.
    v1::CreateKeyRequest request;
    request.name = "  build scripts \t";
    request.owner = filled_node_id(31, 7);
    request.tokens_day = 5000;
    request.per_minute = 30;
    request.models = {"llama"};
    request.from = {"10.0.5.0/24"};
    request.ends_unix_ms = 1'900'000'000'000;
    auto made = co_await create_key(home.parts(), request);
    CO_ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->key.size(), 46u);
    EXPECT_TRUE(made->key.starts_with("tv-"));
    EXPECT_EQ(made->id, api_key_id(hash_api_key(made->key)));

    // The cluster holds the hash and the request's limits, never the text.
    auto agreed = home.agreed();
    CO_ASSERT_TRUE(agreed.keys.contains(made->id));
    const cs::ApiKey& kept = agreed.keys.at(made->id);
    EXPECT_EQ(kept, (cs::ApiKey{me,
                                "build scripts",
                                hash_api_key(made->key),
                                false,
                                5000,
                                30,
                                {"llama"},
                                {"10.0.5.0/24"},
                                1'900'000'000'000}));
    EXPECT_EQ(cs::to_value(agreed.keys.at(made->id)).dump().find(made->key.substr(3)),
              std::string::npos);
    EXPECT_TRUE(key_is_valid(home.parts().log, made->key));
    EXPECT_EQ(key_record(home.parts().log, made->key),
              (api::ApiKeyRecord{
                  "build scripts", 1'900'000'000'000, {"10.0.5.0/24"}, hash_api_key(made->key)}));
    EXPECT_FALSE(key_is_valid(home.parts().log, made->key + "x"));

    // Refusals, each changing nothing.
    struct Case {
      std::string name;
      v1::CreateKeyRequest request;
      Refusal refusal;
    };
    v1::CreateKeyRequest stranger_owned;
    stranger_owned.name = "theirs";
    stranger_owned.owner = filled_node_id(32, 9);
    v1::CreateKeyRequest unnamed;
    unnamed.name = " \t ";
    v1::CreateKeyRequest long_named;
    long_named.name = std::string(61, 'k');
    v1::CreateKeyRequest bad_from;
    bad_from.name = "office";
    bad_from.from = {"the office"};
    std::vector<Case> cases{
        {"an owner who is no member", stranger_owned, {"no such member", RefusalKind::not_found}},
        {"an empty name",
         unnamed,
         {"a key's name is 1 to 60 characters, with no control characters",
          RefusalKind::invalid_argument}},
        {"61 characters",
         long_named,
         {"a key's name is 1 to 60 characters, with no control characters",
          RefusalKind::invalid_argument}},
        {"a bad address",
         bad_from,
         {"a key comes from an address or a range, 10.0.5.31 or 10.0.5.0/24",
          RefusalKind::failed_precondition}},
    };
    const auto changes = home.agreed().changes;
    for (const auto& c : cases) {
      auto refused = co_await create_key(home.parts(), c.request);
      EXPECT_FALSE(refused.has_value()) << c.name;
      if (!refused) {
        EXPECT_EQ(refused.error(), c.refusal) << c.name;
      }
    }
    EXPECT_EQ(home.agreed().changes, changes);
    EXPECT_EQ(home.agreed().keys.size(), 1u);

    // Revoking: an unknown id, then the key by its id in surrounding spaces.
    v1::RevokeKeyRequest unknown;
    unknown.id = "key_000000000000";
    auto refused = co_await revoke_key(home.parts(), unknown);
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error(), (Refusal{"no such key", RefusalKind::failed_precondition}));
    v1::RevokeKeyRequest revoke;
    revoke.id = "  " + made->id + " ";
    auto revoked = co_await revoke_key(home.parts(), revoke);
    EXPECT_TRUE(revoked.has_value()) << (revoked ? "" : revoked.error().message);
    EXPECT_FALSE(home.agreed().keys.contains(made->id));
    EXPECT_FALSE(key_is_valid(home.parts().log, made->key));
    EXPECT_EQ(key_record(home.parts().log, made->key), std::nullopt);
  });
}
