// Two members of a cluster on two networks, each behind a router of its own that translates
// addresses, and the cluster's relay on the network between the routers, as at two homes on the
// internet. Every host is a network namespace made here (addresses of 198.18.0.0/15 only), the
// routers are nftables' masquerading, the members are real `serve` processes and the relay is the
// relay stand-in. Behind routers that keep a device's outside port for every destination the
// members find a direct path and the relay carries nothing after it; behind routers that give
// each destination another port they stay on the relay, and the cluster keeps working through it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/v1/service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using tavrin::test_support::Program;
using tavrin::test_support::read_all;
using tavrin::test_support::TempFolder;
using tavrin::test_support::write_all;

constexpr const char* kPrefix = "tvpunch-";
constexpr const char* kRelayIp = "198.19.0.1";
constexpr const char* kRelayUrl = "http://198.19.0.1:7842";
constexpr const char* kPeerListen = "0.0.0.0:7700";
constexpr const char* kApi = "127.0.0.1:7701";

// How a router gives its devices outside ports.
enum class Mapping {
  kept,             // one outside port for a device's socket, whatever the destination
  per_destination,  // a fresh random outside port for each destination
};

std::string tool(const std::string& name) {
  auto found = tavrin::test_support::on_path(name);
  return found ? found->string() : std::string();
}

// A shell script's exit status; what it wrote goes to `output`.
int run_script(const std::string& script, std::string& output) {
  Program sh("/bin/sh", {"-c", script}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  const int code = sh.finish(60s);
  output = sh.out + sh.err;
  return code;
}

// Namespaces of earlier runs whose test process is gone (one killed before it cleaned up).
void remove_stale_namespaces() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::string out;
      run_script("ip netns del " + name, out);
    }
  }
}

// The counters of the relay, from the line it prints when asked.
struct Carried {
  unsigned long long datagrams = 0, bytes = 0;
};

class BehindRouters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) FAIL() << "making network namespaces and routers needs root";
    for (const char* name : {"ip", "nft"})
      if (tool(name).empty())
        FAIL() << name << " is not installed (scripts/setup installs iproute2 and nftables)";
    remove_stale_namespaces();
  }

  void TearDown() override {
    for (auto* p : {&serve_a_, &serve_b_, &relay_})
      if (*p) {
        (*p)->signal(SIGKILL);
        (*p)->finish(10s);
        p->reset();
      }
    std::string script, out;
    for (const char* role : {"ma", "mb", "ra", "rb", "relay", "net"})
      script += "ip netns del " + ns(role) + " 2>/dev/null; ";
    run_script(script, out);
  }

  std::string ns(const std::string& role) const { return tag_ + "-" + role; }

  // The hosts: the network between the routers ("net", a bridge) with the relay and each router's
  // outside side on it (198.19.0.0/24), and behind each router a home network of one member
  // (198.18.1.0/24 and 198.18.2.0/24). A router forwards what its home sends out, translated to
  // its outside address, and lets in only what answers that.
  ::testing::AssertionResult build(Mapping mapping) {
    std::string s = "set -e\n";
    for (const char* role : {"net", "relay", "ra", "rb", "ma", "mb"})
      s += "ip netns add " + ns(role) + "\nip -n " + ns(role) + " link set lo up\n";
    s += "ip -n " + ns("net") + " link add br0 type bridge\nip -n " + ns("net") +
         " link set br0 up\n";
    const std::vector<std::pair<std::string, std::string>> outside{
        {"relay", "198.19.0.1"}, {"ra", "198.19.0.2"}, {"rb", "198.19.0.3"}};
    for (const auto& [role, ip] : outside) {
      s += "ip link add out netns " + ns(role) + " type veth peer name p" + role + " netns " +
           ns("net") + "\n";
      s += "ip -n " + ns("net") + " link set p" + role + " master br0 up\n";
      s += "ip -n " + ns(role) + " addr add " + ip + "/24 dev out\nip -n " + ns(role) +
           " link set out up\n";
    }
    const std::string masquerade = mapping == Mapping::kept ? "masquerade" : "masquerade random";
    for (const char* side : {"a", "b"}) {
      const std::string router = ns(std::string("r") + side), member = ns(std::string("m") + side);
      const std::string net = std::string("198.18.") + (side[0] == 'a' ? "1" : "2");
      s += "ip link add in netns " + router + " type veth peer name eth0 netns " + member + "\n";
      s += "ip -n " + router + " addr add " + net + ".1/24 dev in\nip -n " + router +
           " link set in up\n";
      s += "ip -n " + member + " addr add " + net + ".2/24 dev eth0\nip -n " + member +
           " link set eth0 up\n";
      s += "ip -n " + member + " route add default via " + net + ".1\n";
      s += "ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1\n";
      const fs::path rules = tmp_.path / (std::string("router-") + side + ".nft");
      write_all(rules,
                "table ip nat {\n"
                "  chain post { type nat hook postrouting priority srcnat; oifname \"out\" " +
                    masquerade +
                    "; }\n"
                    "}\n"
                    "table inet filter {\n"
                    "  chain input { type filter hook input priority filter; policy accept;\n"
                    "    iifname \"out\" ct state established,related accept\n"
                    "    iifname \"out\" drop; }\n"
                    "  chain forward { type filter hook forward priority filter; policy drop;\n"
                    "    ct state established,related accept\n"
                    "    iifname \"in\" accept; }\n"
                    "}\n");
      s += "ip netns exec " + router + " nft -f " + rules.string() + "\n";
    }
    std::string out;
    if (run_script(s, out) != 0)
      return ::testing::AssertionFailure() << "the hosts could not be made:\n" << out;
    return ::testing::AssertionSuccess();
  }

  // A program run on one of the hosts.
  Program on(const std::string& role, const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", ns(role), program});
    return Program(ip_, std::move(args), env_);
  }
  Program node(const std::string& role, const fs::path& data, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", data.string()});
    return on(role, TAVRIN_NODE_BIN, std::move(args));
  }

  // The relay, then the cluster made as a person makes it at the two homes (the first member
  // creates it with the relay, invites, and the second joins with the ticket, which reaches the
  // first only through the relay), then both members serving.
  ::testing::AssertionResult start(Mapping mapping) {
    if (auto built = build(mapping); !built) return built;
    relay_.emplace(on("relay", TAVRIN_RELAY_BIN, {"--listen", std::string(kRelayIp) + ":7842"}));
    if (!relay_->wait_for("listening ", 20s))
      return ::testing::AssertionFailure() << "the relay did not start: " << relay_->err;
    Program create = node("ma", a_, {"create", "--name", "Two homes", "--relay", kRelayUrl});
    if (create.finish() != 0) return ::testing::AssertionFailure() << "create: " << create.err;
    Program invite = node("ma", a_, {"invite", "--listen", kPeerListen, "--minutes", "2"});
    if (!invite.wait_for("Waiting for the device"))
      return ::testing::AssertionFailure() << "invite: " << invite.out << invite.err;
    const std::string ticket = tavrin::test_support::line_after(invite.out, "  tavrin-node join ");
    Program join = node("mb", b_, {"join", ticket, "--name", "member-b"});
    if (!invite.wait_for("Do the symbols match? [y/N] ", 60s))
      return ::testing::AssertionFailure()
             << "invite: " << invite.out << invite.err << "\njoin: " << join.out << join.err;
    invite.type("y\n");
    if (join.finish() != 0) return ::testing::AssertionFailure() << "join: " << join.err;
    if (invite.finish() != 0) return ::testing::AssertionFailure() << "invite: " << invite.err;
    using Member = std::tuple<std::string, fs::path, std::optional<Program>*>;
    for (const auto& [role, data, slot] :
         {Member{"ma", a_, &serve_a_}, Member{"mb", b_, &serve_b_}}) {
      tavrin::test_support::keep_device_profile(data);
      slot->emplace(node(role, data, {"serve", "--listen", kPeerListen, "--api", kApi}));
      if (!(*slot)->wait_for("This device is"))
        return ::testing::AssertionFailure()
               << role << " did not start: " << (*slot)->out << (*slot)->err;
    }
    if (!serve_a_->wait_for("member-b (Linux) is in the cluster.", 90s))
      return ::testing::AssertionFailure()
             << "b is not in the cluster: " << serve_a_->out << tails();
    return ::testing::AssertionSuccess();
  }

  // Reads what the processes wrote, so that none of them waits on a full pipe.
  void pump() {
    for (auto* p : {&serve_a_, &serve_b_, &relay_})
      if (*p) (*p)->pump_now();
  }
  std::string tails() {
    pump();
    std::string out;
    using Member = std::pair<std::string, std::optional<Program>*>;
    for (const auto& [name, p] : {Member{"a", &serve_a_}, Member{"b", &serve_b_}})
      if (*p) {
        const std::string& err = (*p)->err;
        out +=
            "member " + name + ":\n" + err.substr(err.size() > 6000 ? err.size() - 6000 : 0) + "\n";
      }
    return out;
  }

  Carried carried() {
    const std::size_t seen = relay_->out.size();
    relay_->type("counters\n");
    relay_->wait_until(
        [&] {
          return relay_->out.find("forwarded ", seen) != std::string::npos &&
                 relay_->out.find('\n', relay_->out.find("forwarded ", seen)) != std::string::npos;
        },
        10s);
    Carried c;
    const auto at = relay_->out.find("forwarded ", seen);
    EXPECT_NE(at, std::string::npos) << "the relay did not tell its counters";
    if (at != std::string::npos)
      std::sscanf(relay_->out.c_str() + at, "forwarded %llu %llu", &c.datagrams, &c.bytes);
    return c;
  }

  // A protobuf call of a member's control API, with curl on the member's host: the status.
  std::string call(const std::string& role, const std::string& method, const tavrin::Bytes& body,
                   std::string* answer = nullptr) {
    const fs::path in = tmp_.path / ("call-" + role + ".in"),
                   out = tmp_.path / ("call-" + role + ".out");
    write_all(in, std::string(body.begin(), body.end()));
    Program curl = on(role, "/usr/bin/curl",
                      {"-sS", "--max-time", "60", "-H", "Content-Type: application/proto",
                       "--data-binary", "@" + in.string(), "-o", out.string(), "-w", "%{http_code}",
                       std::string("http://") + kApi + "/tavrin.v1.ClusterService/" + method});
    curl.finish(70s);
    if (answer) *answer = read_all(out);
    return curl.out;
  }

  // A change of the cluster's name written through the first member, the administrator at its
  // computer (the leader): the second member shows it once the leader's log reached it.
  bool rename(const std::string& name) {
    write_all(
        a_ / "presence",
        std::to_string(duration_cast<seconds>(system_clock::now().time_since_epoch()).count()) +
            "\n");
    tavrin::v1::UpdateClusterRequest r;
    r.name = name;
    return call("ma", "UpdateCluster", r.encode_to_bytes()) == "200";
  }
  // The cluster's name as the second member shows it.
  std::string name_at_b() {
    std::string body;
    if (call("mb", "GetCluster", tavrin::v1::GetClusterRequest{}.encode_to_bytes(), &body) != "200")
      return {};
    auto decoded = tavrin::v1::GetClusterResponse::decode(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!decoded || !decoded->cluster) return {};
    return decoded->cluster->name;
  }
  // A renamed cluster, as both members see it.
  ::testing::AssertionResult renamed(const std::string& name) {
    if (!tavrin::test_support::eventually(
            [&] {
              pump();
              return rename(name);
            },
            30s, 1s))
      return ::testing::AssertionFailure() << "the change was not committed\n" << tails();
    if (!tavrin::test_support::eventually(
            [&] {
              pump();
              return name_at_b() == name;
            },
            30s, 500ms))
      return ::testing::AssertionFailure() << "b does not show the new name\n" << tails();
    return ::testing::AssertionSuccess();
  }

  // The milliseconds from the first datagram through the relay to the direct path, as a member
  // logged it; none while it has not found one.
  std::optional<long> direct_after(std::optional<Program>& member) {
    static const std::regex line(R"(answers directly at \S+ \((\d+) ms after)");
    std::smatch m;
    if (!std::regex_search(member->err, m, line)) return std::nullopt;
    return std::stol(m[1].str());
  }

  TempFolder tmp_;
  std::string tag_ = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(++runs_);
  std::string ip_ = tool("ip");
  std::vector<std::string> env_ =
      tavrin::test_support::member_env(tmp_.path, {"TAVRIN_LOG_FILTER=info"});
  fs::path a_ = tmp_.path / "a", b_ = tmp_.path / "b";
  std::optional<Program> relay_, serve_a_, serve_b_;
  static inline int runs_ = 0;
};

TEST_F(BehindRouters, ThatKeepTheOutsidePortTheMembersMeetDirectlyAndTheRelayCarriesNothingMore) {
  ASSERT_TRUE(start(Mapping::kept));
  std::optional<long> a_ms, b_ms;
  ASSERT_TRUE(tavrin::test_support::eventually(
      [&] {
        pump();
        return (a_ms = direct_after(serve_a_)) && (b_ms = direct_after(serve_b_));
      },
      30s))
      << "no direct path\n"
      << tails();
  // Each found the other's router: the address its router gave it outside.
  EXPECT_NE(serve_a_->err.find("answers directly at 198.19.0.3:7700"), std::string::npos)
      << tails();
  EXPECT_NE(serve_b_->err.find("answers directly at 198.19.0.2:7700"), std::string::npos)
      << tails();
  std::cout << "direct path after the first datagram through the relay: a " << *a_ms << " ms, b "
            << *b_ms << " ms\n";

  // The members' log traffic (a heartbeat every 300 ms) and a change of the cluster all go
  // straight: the relay's counters stand still.
  const Carried before = carried();
  EXPECT_GT(before.datagrams, 0u) << "the members first met through the relay";
  std::this_thread::sleep_for(3s);
  pump();
  ASSERT_TRUE(renamed("Two homes, directly"));
  const Carried after = carried();
  EXPECT_EQ(after.datagrams, before.datagrams) << tails();
  EXPECT_EQ(after.bytes, before.bytes);
}

TEST_F(BehindRouters, ThatGiveEachDestinationAnotherPortTheMembersStayOnTheRelayAndKeepWorking) {
  ASSERT_TRUE(start(Mapping::per_destination));
  ASSERT_TRUE(tavrin::test_support::eventually(
      [&] {
        pump();
        return serve_a_->err.find("no direct path to") != std::string::npos &&
               serve_b_->err.find("no direct path to") != std::string::npos;
      },
      30s))
      << "the members did not give up the search\n"
      << tails();
  const Carried before = carried();
  ASSERT_TRUE(renamed("Two homes, through the relay"));
  const Carried after = carried();
  EXPECT_GT(after.datagrams, before.datagrams) << "the relay carries the members' traffic";
  pump();
  EXPECT_FALSE(direct_after(serve_a_)) << tails();
  EXPECT_FALSE(direct_after(serve_b_)) << tails();
}

}  // namespace
