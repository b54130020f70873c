// Which giver's device the anchor lets in, and the waiting tokens kept across a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "tavrin/common/files.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/anchor/givers.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::anchor;

namespace {

// Checks the decision that giver_refusal takes on a waiting giver, and the WaitingGivers store
// that keeps such tokens in a file. The helpers below issue real membership tokens and read a
// token's revocation id, both at this one fixed time in milliseconds, so no result depends on the
// clock. The first test changes one condition at a time against the agreed state; the second opens
// the store repeatedly on one folder to see what the file holds.
constexpr std::int64_t kNow = 1'700'000'000'000;

Bytes issued(const membership::ClusterKey& key, const NodeId& device) {
  // The token is issued with seconds, 1'700'000'000 here, while a waiting giver's end is kept in
  // milliseconds.
  auto token =
      membership::issue_membership_token(key, device, {membership::MemberRight::Node}, kNow / 1000);
  // Throws because the ASSERT macros of GoogleTest work only in functions that return void; the
  // test then fails with the error's text.
  if (!token) throw std::runtime_error(token.error().message);
  return *token;
}

std::string revocation_of(const membership::ClusterKey& key, const NodeId& device,
                          const Bytes& token) {
  // The id comes out of a successful verification, so this works only with the cluster and device
  // the token was issued for.
  auto read = membership::verify_membership_token(key.id(), device, token, {});
  if (!read) throw std::runtime_error(read.error().message);
  return to_hex(read->revocation_ids.at(0));
}

}  // namespace

TEST(WaitingGivers, OnlyTheDeviceTheTokenWasMadeForComesInWhileItHolds) {
  const auto cluster = membership::ClusterKey::generate();
  const auto other_cluster = membership::ClusterKey::generate();
  const NodeId giver = network::NodeKey::generate().id();
  const NodeId stranger = network::NodeKey::generate().id();
  // 86'400'000 ms is one day after kNow.
  const WaitingGiver waiting{issued(cluster, giver), kNow + 86'400'000};
  Bytes tampered = waiting.token;
  // Flipping one bit always changes the byte, whatever its value was.
  tampered.back() ^= 1;

  consensus::state::Agreed agreed;
  consensus::state::Agreed removed;
  removed.removed.insert(giver.text());
  consensus::state::Agreed revoked;
  revoked.revoked.insert(revocation_of(cluster, giver, waiting.token));

  struct Case {
    const char* what;
    WaitingGiver kept;
    NodeId proved;
    const consensus::state::Agreed* state;
    std::int64_t now;
    bool comes_in;
  };
  // The first row is the one that comes in, and every later row differs from it in a single
  // condition. The probation row asks at exactly until_ms, so the end itself is already too late.
  for (const Case& c : std::vector<Case>{
           {"its own token, in time", waiting, giver, &agreed, kNow, true},
           {"another device with the giver's token", waiting, stranger, &agreed, kNow, false},
           {"after the end of its probation", waiting, giver, &agreed, waiting.until_ms, false},
           {"removed from the cluster", waiting, giver, &removed, kNow, false},
           {"its token revoked", waiting, giver, &revoked, kNow, false},
           {"a token whose signature does not hold", WaitingGiver{tampered, waiting.until_ms},
            giver, &agreed, kNow, false},
           {"a token of another cluster",
            WaitingGiver{issued(other_cluster, giver), waiting.until_ms}, giver, &agreed, kNow,
            false},
       }) {
    SCOPED_TRACE(c.what);
    const auto refusal = giver_refusal(c.kept, c.proved, cluster.id(), *c.state, c.now);
    // No refusal means the device comes in; an unexpected refusal is printed with its text.
    EXPECT_EQ(!refusal.has_value(), c.comes_in) << refusal.value_or("");
  }
}

TEST(WaitingGivers, KeptWholeInTheirFileAndDroppedOnceEnded) {
  test_support::TempFolder dir;
  const auto cluster = membership::ClusterKey::generate();
  const NodeId first = network::NodeKey::generate().id();
  const NodeId second = network::NodeKey::generate().id();
  {
    // The inner block ends this object's life, so what the next one finds can only have come from
    // the file.
    WaitingGivers givers(dir.path);
    givers.put(first, WaitingGiver{issued(cluster, first), kNow + 1000}, kNow);
    // A newer token for the same device replaces the older one.
    givers.put(first, WaitingGiver{issued(cluster, first), kNow + 5000}, kNow);
    givers.put(second, WaitingGiver{issued(cluster, second), kNow + 2000}, kNow);
  }
  // The file holds tokens, so only its owner may read and write it. The mask leaves out special
  // bits such as set-user-ID.
  EXPECT_EQ(std::filesystem::status(dir.path / kWaitingGiversFile).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  WaitingGivers again(dir.path);
  ASSERT_TRUE(again.find(first));
  EXPECT_EQ(again.find(first)->until_ms, kNow + 5000);
  // Issuing again with the same key, device, right and time must give the same bytes for this
  // comparison to hold.
  EXPECT_EQ(again.find(first)->token, issued(cluster, first));
  ASSERT_TRUE(again.find(second));

  // The next token drops what ended; a device let in waits no more.
  const NodeId third = network::NodeKey::generate().id();
  // At kNow + 3000 the second giver, which ended at kNow + 2000, is dropped, while the first holds
  // until kNow + 5000.
  again.put(third, WaitingGiver{issued(cluster, third), kNow + 9000}, kNow + 3000);
  EXPECT_FALSE(again.find(second));
  again.remove(first);
  // A fresh object reads the file, so this shows that the removal was written and not only made in
  // memory.
  EXPECT_FALSE(WaitingGivers(dir.path).find(first));
  EXPECT_TRUE(WaitingGivers(dir.path).find(third));

  // A file that does not read is no waiting giver, not a failure.
  ASSERT_TRUE(write_file_atomic(dir.path / kWaitingGiversFile, std::string_view("{not json")));
  // The third giver was found just before, so its absence comes from the unreadable text.
  EXPECT_FALSE(WaitingGivers(dir.path).find(third));
}
