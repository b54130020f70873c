// The node service as `serve` runs it: three members on loopback made with `create`, `invite` and
// `join`, each serving; Raft among them, a change that enters on a follower, the leader killed
// and restarted, a stranger refused by every protocol, and the stops on SIGINT and SIGTERM.
#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/network/identity.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

using test_support::line_after;
using test_support::Program;

// The last Raft line of a member's log: its role and voter count.
struct RaftLine {
  std::string role;
  std::uint64_t term = 0;
  int voters = 0;
};
std::optional<RaftLine> last_raft_line(const std::string& err) {
  static const std::regex re(R"(raft: (\w+) \(term (\d+), leader \w+, (\d+) voters\))");
  std::optional<RaftLine> last;
  for (std::sregex_iterator it(err.begin(), err.end(), re), end; it != end; ++it)
    last = RaftLine{(*it)[1], std::stoull((*it)[2]), std::stoi((*it)[3])};
  return last;
}
// The last count of changes and name the member applied.
std::optional<std::pair<std::uint64_t, std::string>> last_state_line(const std::string& err) {
  static const std::regex re(R"re(cluster state: (\d+) changes, name "([^"]*)")re");
  std::optional<std::pair<std::uint64_t, std::string>> last;
  for (std::sregex_iterator it(err.begin(), err.end(), re), end; it != end; ++it)
    last = std::make_pair(std::stoull((*it)[1]), std::string((*it)[2]));
  return last;
}

class ServiceSystem : public ::testing::Test {
 protected:
  struct Member {
    std::string name, data, id;
    unsigned short port = 0;
    std::optional<Program> serve;
    std::string addr() const { return id + "@127.0.0.1:" + std::to_string(port); }
  };

  std::string dir(const std::string& name) const { return (tmp_.path / name).string(); }
  std::vector<std::string> env(bool logging = false) const {
    std::vector<std::string> e{"HOME=" + (tmp_.path / "home").string(), "PATH=/usr/bin:/bin",
                               "ASAN_OPTIONS=detect_leaks=0"};
    if (logging) e.push_back("TAVRIN_LOG_FILTER=info");
    return e;
  }
  Program node(std::vector<std::string> args, bool logging = false, bool terminal = false) {
    const std::string program = std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node";
    return terminal ? Program::on_terminal(program, std::move(args), env(logging))
                    : Program(program, std::move(args), env(logging));
  }
  Program probe(std::vector<std::string> args) {
    return Program(std::string(TAVRIN_BINARY_DIR) + "/tests/system/service/tavrin-service-probe",
                   std::move(args), env());
  }
  // A call told to try again (its member knows no leader yet, as right after an election) is made
  // again, as a person would, for up to 30 s.
  void probe_ok(std::vector<std::string> args) {
    const auto until = steady_clock::now() + seconds(30);
    for (;;) {
      Program p = probe(args);
      while (p.running()) {
        p.pump_now();
        pump_members();
      }
      const int code = p.finish();
      if (code != 0 && (p.out + p.err).find("try again") != std::string::npos &&
          steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(500));
        continue;
      }
      ASSERT_EQ(code, 0) << args[0] << ": " << p.out << p.err;
      return;
    }
  }

  std::string node_id(const std::string& data) {
    auto key = network::load_or_create_node_key(fs::path(data) / "node.key");
    EXPECT_TRUE(key.has_value());
    return key ? key->id().text() : std::string();
  }

  // A joins B and C through `invite` (at the address it will serve on) and `join`.
  void make_cluster() {
    for (auto name : {"a", "b", "c"})
      members_.push_back(
          Member{name, dir(name), "", test_support::free_loopback_port(false), std::nullopt});
    Program create = node({"--data", members_[0].data, "create", "--name", "Test home"});
    ASSERT_EQ(create.finish(), 0) << create.err;
    for (int i = 1; i < 3; ++i) {
      Program invite = node({"--data", members_[0].data, "invite", "--listen",
                             "127.0.0.1:" + std::to_string(members_[0].port), "--minutes", "2"});
      ASSERT_TRUE(invite.wait_for("Waiting for the device")) << invite.out << invite.err;
      const std::string ticket = line_after(invite.out, "  tavrin-node join ");
      Program join =
          node({"--data", members_[i].data, "join", ticket, "--name", "node-" + members_[i].name});
      ASSERT_TRUE(invite.wait_for("Do the symbols match? [y/N] ")) << invite.out << invite.err;
      invite.type("y\n");
      ASSERT_EQ(join.finish(), 0) << join.err;
      ASSERT_EQ(invite.finish(), 0) << invite.err;
    }
    for (auto& m : members_) m.id = node_id(m.data);
    // Gossip would tell each member where the others are; the helper writes it down instead.
    for (auto& x : members_)
      for (auto& y : members_)
        if (&x != &y)
          probe_ok({"introduce", "--data", x.data, "--member", y.data, "--addr",
                    "127.0.0.1:" + std::to_string(y.port)});
  }

  // On a terminal, `serve` lists the members every 10 seconds.
  void start(Member& m, bool terminal = false) {
    test_support::keep_device_profile(m.data);
    m.serve.emplace(node({"--data", m.data, "serve", "--listen",
                          "127.0.0.1:" + std::to_string(m.port), "--api", "127.0.0.1:0"},
                         true, terminal));
  }

  // Waits until every running member shows one leader and three voters; gives the leader's index.
  std::optional<std::size_t> wait_for_leader(milliseconds limit, std::uint64_t above_term = 0) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      std::optional<std::size_t> leader;
      bool settled = true;
      pump_members();
      for (std::size_t i = 0; i < members_.size(); ++i) {
        auto& m = members_[i];
        if (!m.serve || !m.serve->running()) continue;
        auto line = last_raft_line(m.serve->err);
        if (!line || line->voters != 3 || line->term <= above_term) {
          settled = false;
          continue;
        }
        if (line->role == "leader")
          leader = i;
        else if (line->role != "follower")
          settled = false;
      }
      if (settled && leader) return leader;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return std::nullopt;
  }

  bool wait_for_name(Member& m, const std::string& name, milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
      pump_members();
      auto s = last_state_line(m.serve->err);
      if (s && s->second == name) return true;
      if (steady_clock::now() >= deadline) return false;
    }
  }

  // Reads what every member has written: a member whose output nobody reads while the test waits
  // on another stops in its next write once the pipe is full, and falls silent to its cluster.
  void pump_members() {
    for (auto& m : members_)
      if (m.serve) m.serve->pump_now();
  }

  // Every member's log, for a failure's message.
  std::string logs() {
    pump_members();
    std::string all;
    for (auto& m : members_)
      if (m.serve) all += "\n--- member " + m.name + ":\n" + m.serve->out + m.serve->err;
    return all;
  }

  test_support::TempFolder tmp_;
  std::vector<Member> members_;
};

TEST_F(ServiceSystem, ThreeMembersAgreeSurviveTheirLeaderAndStopCleanly) {
  ASSERT_NO_FATAL_FAILURE(make_cluster());
  // A device that is no member but holds a token: the helper's way into a follower.
  const std::string probe_key = dir("probe") + "/node.key";
  for (auto& m : members_)
    probe_ok({"admit", "--data", m.data, "--node-key", probe_key, "--cluster-key",
              members_[0].data + "/cluster.key"});

  for (auto& m : members_) start(m);
  // Three devices and the helper's: four members in every store.
  for (auto& m : members_) {
    ASSERT_TRUE(
        m.serve->wait_for("Test home — 4 members. This device is " + m.id.substr(0, 10) + ".\n"))
        << logs();
  }

  // Raft among the three, with three voters.
  auto leader = wait_for_leader(seconds(60));
  ASSERT_TRUE(leader.has_value()) << logs();
  const std::size_t follower = (*leader + 1) % 3;

  // A change handed to a follower reaches the leader and is applied on all three.
  // Once the log has begun (its first signed change), a change signed for the next number goes in.
  auto& lead = *members_[*leader].serve;
  ASSERT_TRUE(lead.wait_until(
      [&] {
        auto s = last_state_line(lead.err);
        return s && s->first >= 1;
      },
      seconds(30)))
      << logs();
  auto state = last_state_line(lead.err);
  std::string others;
  for (std::size_t i = 0; i < 3; ++i)
    if (i != follower) others += (others.empty() ? "" : ",") + members_[i].id;
  probe_ok({"write", "--node-key", probe_key, "--cluster-key", members_[0].data + "/cluster.key",
            "--via", members_[follower].addr(), "--others", others, "--n",
            std::to_string(state->first), "--name", "Renamed"});
  for (auto& m : members_)
    ASSERT_TRUE(wait_for_name(m, "Renamed", seconds(30))) << m.name << logs();

  // The leader dies; the other two elect a new one and keep what was committed.
  const auto old_term = last_raft_line(members_[*leader].serve->err)->term;
  members_[*leader].serve->signal(SIGKILL);
  members_[*leader].serve->finish(seconds(10));
  const std::size_t killed = *leader;
  auto next = wait_for_leader(seconds(60), old_term);
  ASSERT_TRUE(next.has_value()) << "no new leader after member " << members_[killed].name
                                << " was killed" << logs();
  EXPECT_NE(*next, killed);
  for (std::size_t i = 0; i < 3; ++i) {
    if (i != killed) {
      EXPECT_EQ(last_state_line(members_[i].serve->err)->second, "Renamed");
    }
  }

  // The killed member comes back and catches up.
  start(members_[killed]);
  ASSERT_TRUE(wait_for_name(members_[killed], "Renamed", seconds(60))) << logs();

  // A device that is no member is refused by every protocol.
  Program knock = probe({"knock", "--to", members_[0].addr()});
  ASSERT_EQ(knock.finish(), 0) << knock.out << knock.err;
  for (auto alpn : {"tavrin/gossip/1", "tavrin/blobs/1", "tavrin/probe/1", "tavrin/update/1",
                    "tavrin/tensor/1", "tavrin/ask/1", "tavrin/raft/1", "tavrin/person/1"})
    EXPECT_NE(knock.out.find(std::string(alpn) +
                             ": closed by the peer (code 403: not a member of this cluster)"),
              std::string::npos)
        << alpn << "\n"
        << knock.out;
  EXPECT_NE(knock.out.find("tavrin/join/1: closed by the peer (code 404: no open invitation)"),
            std::string::npos)
      << knock.out;
  EXPECT_NE(knock.out.find("tavrin/door/1: "), std::string::npos) << knock.out;

  // SIGINT and SIGTERM stop `serve` in order.
  for (std::size_t i = 0; i < 3; ++i) members_[i].serve->signal(i == 0 ? SIGINT : SIGTERM);
  for (auto& m : members_) {
    EXPECT_EQ(m.serve->finish(seconds(30)), 0) << m.name << "\n" << m.serve->err;
    EXPECT_TRUE(m.serve->out.ends_with("Stopping.\n")) << m.serve->out;
  }

  // The cluster state reads the same on every member.
  std::vector<std::string> states;
  for (auto& m : members_) {
    Program agreed = probe({"agreed", "--data", m.data});
    ASSERT_EQ(agreed.finish(), 0) << agreed.out << agreed.err;
    EXPECT_TRUE(agreed.out.starts_with("voters=3\n")) << agreed.out;
    EXPECT_NE(agreed.out.find("\"Renamed\""), std::string::npos) << agreed.out;
    states.push_back(agreed.out);
  }
  EXPECT_EQ(states[0], states[1]);
  EXPECT_EQ(states[0], states[2]);
}

TEST_F(ServiceSystem, ServeRefusesABrokenClusterKey) {
  Program create = node({"--data", dir("a"), "create", "--name", "Home"});
  ASSERT_EQ(create.finish(), 0) << create.err;
  // The cluster key is the owner's alone.
  EXPECT_EQ(fs::status(fs::path(dir("a")) / "cluster.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(dir("a")) / "node.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::resize_file(fs::path(dir("a")) / "cluster.key", 31);
  Program broken =
      node({"--data", dir("a"), "serve", "--listen", "127.0.0.1:0", "--api", "127.0.0.1:0"});
  EXPECT_EQ(broken.finish(), 1);
  EXPECT_EQ(broken.err, "tavrin-node: cluster.key: not a key\n");
}

// The member lines of the last complete status listing in `out` after `from`: the lines that
// begin with two blanks, by the name they start with.
std::vector<std::string> listing_lines_after(const std::string& out, std::size_t from,
                                             const std::string& name) {
  std::vector<std::string> lines;
  std::size_t at = from;
  while ((at = out.find("\n  " + name, at)) != std::string::npos) {
    const auto end = out.find('\n', at + 1);
    if (end == std::string::npos) break;
    lines.push_back(out.substr(at + 3, end - at - 3));
    at = end;
  }
  return lines;
}

TEST_F(ServiceSystem, MembersTellEachOtherWhatTheyAreAndHowTheyAreDoing) {
  ASSERT_NO_FATAL_FAILURE(make_cluster());
  for (auto& m : members_) start(m, true);
  // Each learns the others' descriptions by gossip.
  for (auto& m : members_) {
    for (auto name : {"node-b", "node-c"}) {
      if (m.name == std::string(name).substr(5)) continue;
      ASSERT_TRUE(m.serve->wait_for(std::string(name) + " (Linux) is in the cluster.", seconds(60)))
          << m.name << "\n"
          << m.serve->out << m.serve->err;
    }
  }
  // Each lists the others with fresh telemetry and a measured link.
  auto listed_with_link = [&](Member& m, const std::string& name) {
    return m.serve->wait_until(
        [&] {
          for (const auto& line : listing_lines_after(m.serve->out, 0, name))
            if (line.find("CPU") != std::string::npos && line.find(" ms") != std::string::npos)
              return true;
          return false;
        },
        seconds(60));
  };
  ASSERT_TRUE(listed_with_link(members_[0], "node-b")) << members_[0].serve->out;
  ASSERT_TRUE(listed_with_link(members_[0], "node-c")) << members_[0].serve->out;
  ASSERT_TRUE(listed_with_link(members_[1], "node-c")) << members_[1].serve->out;
  // One stops without a word; the others see its telemetry go stale.
  members_[2].serve->signal(SIGKILL);
  members_[2].serve->finish(seconds(10));
  for (std::size_t i = 0; i < 2; ++i) {
    auto& m = *members_[i].serve;
    const auto from = m.out.size();
    ASSERT_TRUE(m.wait_until(
        [&] {
          for (const auto& line : listing_lines_after(m.out, from, "node-c"))
            if (line.find("offline, last heard") != std::string::npos) return true;
          return false;
        },
        seconds(60)))
        << m.out;
  }
  for (std::size_t i = 0; i < 2; ++i) members_[i].serve->signal(SIGTERM);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(members_[i].serve->finish(seconds(30)), 0)
        << members_[i].name << "\n"
        << members_[i].serve->out << members_[i].serve->err;
}

}  // namespace
}  // namespace tavrin::service::root
