// Clusters of member processes on loopback and across network namespaces.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "member_process.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::consensus::raft::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned b = rd() & 0xff;
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Polls until `done` holds, at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class Cluster : public ::testing::Test {
 protected:
  void TearDown() override { members_.clear(); }

  // Starts n members and tells each the others' addresses; `prefix(i)` and `ip(i)` place them.
  void start(int n, std::function<std::vector<std::string>(int)> prefix = {},
             std::function<std::string(int)> ip = {}) {
    for (int i = 0; i < n; ++i) {
      fs::create_directories(root_ / std::to_string(i));
      std::string addr = (ip ? ip(i) : std::string("127.0.0.1")) + ":0";
      members_.push_back(
          std::make_unique<MemberProcess>((root_ / std::to_string(i)).string(), addr, seed_,
                                          prefix ? prefix(i) : std::vector<std::string>{}));
      ASSERT_TRUE(members_.back()->start()) << "member " << i << " did not start";
    }
    for (auto& m : members_) introduce(*m);
  }
  void introduce(MemberProcess& m) {
    for (auto& other : members_)
      if (other.get() != &m) {
        ASSERT_EQ(m.ask("peer " + other->id + " " + other->listen()), "ok");
        ASSERT_EQ(other->ask("peer " + m.id + " " + m.listen()), "ok");
      }
  }
  void init(int count) {
    std::string line = "init";
    for (int i = 0; i < count; ++i) line += " " + members_[i]->id;
    ASSERT_EQ(members_[0]->ask(line), "ok");
  }
  // The index of the member that all running members name as their leader.
  std::optional<int> agreed_leader() {
    std::optional<std::string> leader;
    std::optional<int> index;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!members_[i]->running()) continue;
      auto s = members_[i]->status();
      if (s["leader"] == "0" || (leader && *leader != s["leader"])) return std::nullopt;
      leader = s["leader"];
      if (s["role"] == "leader") index = static_cast<int>(i);
    }
    return index;
  }
  bool all_show(const std::string& key, const std::string& value, std::optional<int> except = {}) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (!members_[i]->running() || (except && *except == static_cast<int>(i))) continue;
      if (members_[i]->status()[key] != value) return false;
    }
    return true;
  }

  std::string dump() {
    std::string out;
    for (auto& m : members_)
      if (m->running()) out += m->ask("status", std::chrono::seconds(5)) + "\n";
    return out;
  }

  tavrin::test_support::TempFolder root_;  // removed after the members have ended
  std::string seed_ = random_hex(32);
  std::vector<std::unique_ptr<MemberProcess>> members_;
};

TEST_F(Cluster, ThreeMembersAgreeSurviveTheirLeaderAndRecover) {
  start(3);
  init(3);
  std::optional<int> leader;
  ASSERT_TRUE(eventually([&] { return (leader = agreed_leader()).has_value(); }))
      << "no leader was elected";

  // A change signed on a follower reaches the log through the leader and is applied everywhere.
  int follower = (*leader + 1) % 3;
  ASSERT_EQ(members_[follower]->ask("sign alpha"), "ok");
  EXPECT_TRUE(eventually([&] { return all_show("name", "alpha") && all_show("changes", "1"); }));

  // The leader dies; the other two elect another and keep what was committed.
  members_[*leader]->kill();
  int dead = *leader;
  std::optional<int> next;
  ASSERT_TRUE(eventually([&] { return (next = agreed_leader()).has_value(); })) << "no new leader";
  EXPECT_NE(*next, dead);
  EXPECT_TRUE(all_show("name", "alpha"));
  int other = 3 - dead - *next;
  ASSERT_EQ(members_[other]->ask("sign beta"), "ok");
  EXPECT_TRUE(eventually([&] { return all_show("name", "beta") && all_show("changes", "2"); }));

  // Restarted, the dead member comes back with what its store holds, then catches up.
  ASSERT_TRUE(members_[dead]->start());
  auto recovered = members_[dead]->status();
  introduce(*members_[dead]);  // its addresses and member list are not part of the Raft store
  EXPECT_NE(recovered["applied"], "-");
  EXPECT_TRUE(recovered["name"] == "alpha" || recovered["name"] == "beta") << recovered["name"];
  EXPECT_TRUE(eventually([&] { return members_[dead]->status()["name"] == "beta"; }, 30s))
      << dump();
  EXPECT_EQ(members_[dead]->status()["changes"], "2");
}

TEST_F(Cluster, RemovingOneOfFourVotersLeavesThree) {
  start(4);
  init(4);
  std::optional<int> leader;
  ASSERT_TRUE(eventually([&] { return (leader = agreed_leader()).has_value(); }));
  int target = (*leader + 1) % 4;
  int asker = (*leader + 2) % 4;  // a follower: the removal goes to the leader
  std::string target_raft_id = members_[target]->status()["id"];
  // The asker may not have learned the leader's address yet: asking again is harmless, a removal
  // that is already done answers "ok".
  std::string answer;
  ASSERT_TRUE(eventually([&] {
    return (answer = members_[asker]->ask("remove " + members_[target]->id)) == "ok";
  })) << answer;
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < 4; ++i) {
      if (i == target) continue;
      auto s = members_[i]->status();
      auto voters = s["voters"];
      if (std::count(voters.begin(), voters.end(), ',') != 2) return false;
      if (voters.find(target_raft_id) != std::string::npos ||
          s["nodes"].find(target_raft_id) != std::string::npos)
        return false;
    }
    return true;
  }));
  // The three go on committing.
  ASSERT_EQ(members_[asker]->ask("sign gamma"), "ok");
  EXPECT_TRUE(eventually([&] { return all_show("name", "gamma", target); }));
}

// Three members, each in its own network namespace on one bridge; one is cut off, then healed.
class Namespaces : public Cluster {
 protected:
  void SetUp() override {
    Cluster::SetUp();
    tag_ = std::to_string(::getpid() % 100000);
    std::string cmd = "ip netns add tvrb" + tag_ + " && ip -n tvrb" + tag_ +
                      " link add br0 type bridge && ip -n tvrb" + tag_ + " link set br0 up";
    for (int i = 0; i < 3; ++i) {
      std::string ns = name(i), a = "tvr" + tag_ + "a" + std::to_string(i),
                  b = "tvr" + tag_ + "b" + std::to_string(i);
      cmd += " && ip netns add " + ns + " && ip link add " + a + " netns " + ns +
             " type veth peer name " + b + " netns tvrb" + tag_ + " && ip -n tvrb" + tag_ +
             " link set " + b + " master br0 && ip -n tvrb" + tag_ + " link set " + b +
             " up && ip -n " + ns + " addr add " + ip(i) + "/24 dev " + a + " && ip -n " + ns +
             " link set " + a + " up && ip -n " + ns + " link set lo up";
    }
    if (std::system((cmd + " 2>/dev/null").c_str()) != 0) {
      TearDown();
      FAIL() << "cannot make network namespaces here (needs root or CAP_NET_ADMIN)";
    }
  }
  void TearDown() override {
    Cluster::TearDown();
    std::string cmd = "ip netns del tvrb" + tag_ + " 2>/dev/null";
    for (int i = 0; i < 3; ++i) cmd += "; ip netns del " + name(i) + " 2>/dev/null";
    std::system(cmd.c_str());
  }
  std::string name(int i) const { return "tvr" + tag_ + "n" + std::to_string(i); }
  static std::string ip(int i) { return "10.233.0." + std::to_string(i + 1); }
  void link(int i, bool up) {
    std::string cmd = "ip -n tvrb" + tag_ + " link set tvr" + tag_ + "b" + std::to_string(i) +
                      (up ? " up" : " down");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string tag_;
};

TEST_F(Namespaces, ACutOffMemberCatchesUpOnceHealed) {
  start(
      3, [&](int i) { return std::vector<std::string>{"ip", "netns", "exec", name(i)}; },
      &Namespaces::ip);
  init(3);
  std::optional<int> leader;
  ASSERT_TRUE(eventually([&] { return (leader = agreed_leader()).has_value(); }));
  ASSERT_EQ(members_[*leader]->ask("sign one"), "ok");
  ASSERT_TRUE(eventually([&] { return all_show("name", "one"); }));

  // Cut the leader off: the other two go on without it.
  int cut = *leader;
  link(cut, false);
  int a = (cut + 1) % 3, b = (cut + 2) % 3;
  ASSERT_TRUE(eventually([&] {
    auto s = members_[a]->status();
    return s["role"] == "leader" || members_[b]->status()["role"] == "leader";
  }));
  ASSERT_EQ(members_[a]->ask("sign two"), "ok");
  EXPECT_TRUE(eventually([&] { return all_show("name", "two", cut); }));
  EXPECT_EQ(members_[cut]->status()["name"], "one");

  link(cut, true);
  EXPECT_TRUE(
      eventually([&] { return all_show("name", "two") && agreed_leader().has_value(); }, 30s));
}

}  // namespace
}  // namespace tavrin::consensus::raft::testing
