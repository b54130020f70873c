// The tavrin-node program's commands as a person runs them. One member is made with `create`, a
// second is let in with `invite` and `join` (its key chosen so that the two ids begin alike), and
// `serve` runs on loopback for the whole suite; every command is then run as its own process and
// judged by its standard output, its standard error and its exit status. The model commands work
// on a data folder of their own, since the service holds its store.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/standins/update.hpp"
#include "tavrin/test_support/canned_http.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/v1/models.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test_support::Program;
using namespace std::chrono_literals;

using test_support::read_all;

using test_support::write_all;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// What one run of the program left behind.
struct Ran {
  int code = -1;
  std::string out, err;
};

std::string no_service(const std::string& address) {
  return "tavrin-node: no Tavrin service answers on " + address +
         " (Connection refused): is tavrin-node serve running?\n";
}

// Two node keys whose ids begin with the same two bytes, so that a query of four hexadecimal
// digits names both members. The seeds are counted, so every run finds the same pair.
std::pair<network::NodeKey, network::NodeKey> keys_alike() {
  std::map<std::uint16_t, std::array<std::uint8_t, 32>> seen;
  for (std::uint32_t i = 0;; ++i) {
    std::array<std::uint8_t, 32> seed{};
    for (int b = 0; b < 4; ++b)
      seed[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
    seed[31] = 0x5a;
    auto key = network::NodeKey::from_seed(seed);
    const std::uint16_t head =
        static_cast<std::uint16_t>(key.id().bytes[0] << 8 | key.id().bytes[1]);
    if (auto it = seen.find(head); it != seen.end())
      return {network::NodeKey::from_seed(it->second), key};
    seen.emplace(head, seed);
  }
}

void write_key(const fs::path& data, const network::NodeKey& key) {
  ASSERT_TRUE(write_file_atomic(data / "node.key", key.seed(), kOwnerOnly));
}

// Runs the program with a clean environment, in a temporary folder of each suite.
class NodeProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    dead_port_ = new test_support::RefusingPort();
    dead_api_ = "127.0.0.1:" + std::to_string(dead_port_->port());
  }
  static void TearDownTestSuite() {
    delete dead_port_;
    dead_port_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }

  static fs::path home() { return tmp_->path / "home"; }

  static std::vector<std::string> environment(std::vector<std::string> more) {
    // A variable of `more` replaces the one of the same name.
    std::vector<std::string> env = std::move(more);
    for (std::string v :
         {"HOME=" + (tmp_->path / "home-dir").string(), std::string("PATH=/usr/bin:/bin"),
          std::string("ASAN_OPTIONS=detect_leaks=0")}) {
      const std::string name = v.substr(0, v.find('=') + 1);
      if (std::none_of(env.begin(), env.end(),
                       [&](const std::string& e) { return e.starts_with(name); }))
        env.push_back(v);
    }
    return env;
  }
  static std::string program() {
    return std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node";
  }
  static Program node(std::vector<std::string> args, std::vector<std::string> more_env = {}) {
    return Program(program(), std::move(args), environment(std::move(more_env)));
  }
  static Ran run(std::vector<std::string> args, std::vector<std::string> more_env = {}) {
    Program p = node(std::move(args), std::move(more_env));
    Ran r;
    r.code = p.finish(90s);
    r.out = std::move(p.out);
    r.err = std::move(p.err);
    return r;
  }
  static test_support::TempFolder* tmp_;
  static std::string dead_api_;
  static test_support::RefusingPort* dead_port_;  // holds dead_api_'s port, refusing
};

test_support::TempFolder* NodeProgram::tmp_ = nullptr;
std::string NodeProgram::dead_api_;
test_support::RefusingPort* NodeProgram::dead_port_ = nullptr;

// The commands of a member whose service runs.
class Commands : public NodeProgram {
 protected:
  static void SetUpTestSuite() {
    NodeProgram::SetUpTestSuite();

    const auto [first, second] = keys_alike();
    write_key(home(), first);
    write_key(tmp_->path / "second", second);
    home_id_ = first.id().text();
    second_id_ = second.id().text();
    host_ = nlohmann::json::parse(run({"info", "--json"}).out).at("name").get<std::string>();

    created_ = run({"--data", home().string(), "create", "--name", "Test home"});
    ASSERT_EQ(created_.code, 0) << created_.err;

    // The second computer joins while the first shows its ticket, and the first's owner says yes.
    Program invite =
        node({"--data", home().string(), "invite", "--listen", "127.0.0.1:0", "--minutes", "25"});
    ASSERT_TRUE(invite.wait_for("Waiting for the device")) << invite.out << invite.err;
    invited_ = invite.out;
    const std::string ticket =
        "TAVRIN:" + test_support::line_after(invite.out, "tavrin-node join TAVRIN:");
    Program join =
        node({"--data", (tmp_->path / "second").string(), "join", ticket, "--name", "Second"});
    ASSERT_TRUE(invite.wait_for("Do the symbols match? [y/N] "))
        << invite.out << invite.err << join.out << join.err;
    invite.type("y\n");
    ASSERT_EQ(invite.finish(), 0) << invite.err;
    ASSERT_EQ(join.finish(), 0) << join.err;
    invited_ = invite.out;
    joined_ = join.out;

    // Someone confirmed at this computer a moment ago, as changes of the cluster ask.
    write_all(home() / "presence", std::to_string(std::time(nullptr)));
    // The API's port is found just before the service binds it: found at the start, it stayed free
    // through the joining above, long enough for another test's connection to take it.
    api_ = "127.0.0.1:" + std::to_string(test_support::free_loopback_port(true));
    test_support::keep_device_profile(home());
    serve_ = new Program(node(
        {"--data", home().string(), "serve", "--listen",
         "127.0.0.1:" + std::to_string(test_support::free_loopback_port(false)), "--api", api_}));
    ASSERT_TRUE(serve_->wait_for("Test home — 2 members.")) << serve_->out << serve_->err;
    // The creator's person record (an administrator) is applied from the cluster log a moment
    // later.
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool admin = false;
    while (!admin && std::chrono::steady_clock::now() < until) {
      admin = run({"--data", home().string(), "members", "--api", api_}).out.find(" admin") !=
              std::string::npos;
      if (!admin) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(admin) << "the creator is an administrator of the cluster";
  }
  static void TearDownTestSuite() {
    delete serve_;
    serve_ = nullptr;
    NodeProgram::TearDownTestSuite();
  }

  // A command of the home member through its running service.
  static Ran at_home(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", home().string()});
    args.insert(args.end(), {"--api", api_});
    return run(std::move(args));
  }

  static Program* serve_;
  static std::string api_, home_id_, second_id_, host_, invited_, joined_;
  static Ran created_;
};

Program* Commands::serve_ = nullptr;
std::string Commands::api_, Commands::home_id_, Commands::second_id_, Commands::host_,
    Commands::invited_, Commands::joined_;
Ran Commands::created_;

// Commands that need no running service of their own.
class LocalCommands : public NodeProgram {};

// A byte count below a million as the commands write it.
std::string kilobytes(std::uint64_t n) {
  return fmt::format("{:.0f} KB", static_cast<double>(n) / 1000);
}

// The first 16 hexadecimal digits of the cluster id, as create printed them.
std::string short_cluster(const std::string& created) {
  const std::string marker = "(cluster ";
  auto at = created.find(marker);
  return at == std::string::npos ? std::string() : created.substr(at + marker.size(), 16);
}

TEST_F(Commands, CreateInviteAndJoinSayWhatHappened) {
  const std::string cluster = short_cluster(created_.out);
  EXPECT_EQ(cluster.find_first_not_of("0123456789abcdef"), std::string::npos) << cluster;
  EXPECT_EQ(created_.out, "Created Test home (cluster " + cluster +
                              ").\nAdd a device with: tavrin-node invite\n");
  EXPECT_EQ(created_.err, "");
  // --minutes 25 is cut to ten.
  EXPECT_NE(invited_.find("Waiting for the device (the ticket is valid for 10 min)...\n"),
            std::string::npos);
  EXPECT_TRUE(invited_.ends_with("Second joined the cluster.\n")) << invited_;
  EXPECT_TRUE(joined_.ends_with("Joined Test home.\n")) << joined_;

  // A device that belongs to a cluster already is not made a member of another.
  Ran again = run({"--data", home().string(), "create"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.starts_with("tavrin-node: ")) << again.err;
  EXPECT_EQ(again.out, "");

  // A ticket text the reader refuses ends join before anything is written.
  const fs::path fresh = tmp_->path / "fresh";
  for (const std::string text : {"HELLO", "TAVRIN:", "tavrin:abc1"}) {
    SCOPED_TRACE(text);
    Ran bad = run({"--data", fresh.string(), "join", text});
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(bad.err.starts_with(text == "HELLO"
                                        ? "tavrin-node: ticket: it does not start with TAVRIN:\n"
                                        : "tavrin-node: ticket: "))
        << bad.err;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
    EXPECT_EQ(bad.out, "");
    EXPECT_FALSE(fs::exists(fresh));
  }

  // Only a member invites, and only the one that holds the cluster key.
  struct NoInvite {
    fs::path data;
    std::string err;
  };
  for (const NoInvite& c : std::vector<NoInvite>{
           {fresh, "this device belongs to no cluster yet: run tavrin-node create first"},
           {tmp_->path / "second",
            "this device holds no cluster key: invite from the device that created the cluster"}}) {
    Ran refused = run({"--data", c.data.string(), "invite", "--listen", "127.0.0.1:0"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "tavrin-node: " + c.err + "\n");
    EXPECT_EQ(refused.out, "");
  }

  // create without --name, then a ticket of --minutes 0 lives one minute.
  const fs::path solo = tmp_->path / "solo";
  Ran made = run({"--data", solo.string(), "create"});
  EXPECT_EQ(made.out, "Created Home cluster (cluster " + short_cluster(made.out) +
                          ").\nAdd a device with: tavrin-node invite\n");
  Program one_minute =
      node({"--data", solo.string(), "invite", "--listen", "127.0.0.1:0", "--minutes", "0"});
  EXPECT_TRUE(one_minute.wait_for("Waiting for the device (the ticket is valid for 1 min)...\n"))
      << one_minute.out;
}

TEST_F(Commands, MembersThroughTheServiceAndFromAStoppedStore) {
  const std::string cluster = short_cluster(created_.out);
  const std::string header = "Test home \u2014 cluster " + cluster + "\n";
  // The service's view has the standing column; the second never ran, so nobody heard its name.
  Ran served = at_home({"members"});
  ASSERT_EQ(served.code, 0) << served.err;
  EXPECT_TRUE(served.out.starts_with(header)) << served.out;
  EXPECT_NE(served.out.find(fmt::format("\n  {:<24} {:<8} {:<10} admin", host_, "Linux",
                                        home_id_.substr(0, 10))),
            std::string::npos)
      << served.out;
  EXPECT_NE(served.out.find(fmt::format("\n  {:<24} {:<8} {:<10} user", "(not heard from yet)",
                                        "\u2014", second_id_.substr(0, 10))),
            std::string::npos)
      << served.out;

  // The second's own store, with no service: names as stored, no standing.
  Ran stored = run({"--data", (tmp_->path / "second").string(), "members", "--api", dead_api_});
  ASSERT_EQ(stored.code, 0) << stored.err;
  // The joiner knows the inviter only by its id until it hears from it.
  std::vector<std::array<std::string, 3>> rows{{home_id_, "(not heard from yet)", "\u2014"},
                                               {second_id_, "Second", "Linux"}};
  std::sort(rows.begin(), rows.end());
  std::string expected = header;
  for (const auto& [id, name, platform] : rows)
    expected += fmt::format("  {:<24} {:<8} {}\n", name, platform, id.substr(0, 10));
  EXPECT_EQ(stored.out, expected);

  // The store held and no service at --api: both reasons.
  Ran neither = run({"--data", home().string(), "members", "--api", dead_api_});
  EXPECT_EQ(neither.code, 1);
  EXPECT_TRUE(neither.err.starts_with("tavrin-node: ")) << neither.err;
  EXPECT_TRUE(neither.err.ends_with("; and the service: " + no_service(dead_api_).substr(13)))
      << neither.err;
  EXPECT_EQ(neither.out, "");

  Ran none = run({"--data", (tmp_->path / "nobody").string(), "members"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "tavrin-node: this device belongs to no cluster\n");
}

TEST_F(Commands, RelaysOfAStoppedMemberAndThroughTheService) {
  const std::string data = (tmp_->path / "second").string();
  auto relay = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", data, "relay"});
    return run(std::move(args));
  };
  Ran listed = relay({"list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(
      listed.out,
      "No relays: devices meet only on one network. Add one with tavrin-node relay add <url>.\n");

  const std::string added = "Added. Restart tavrin-node serve to use it; new tickets name it.\n";
  EXPECT_EQ(relay({"add", "https://one.example/"}).out, added);
  EXPECT_EQ(relay({"add", "https://two.example:8443/"}).out, added);
  // The same address again, now with a token: one entry, the new text, at the end.
  EXPECT_EQ(relay({"add", "https://one.example/?token=s3cret"}).out, added);
  listed = relay({"list"});
  EXPECT_EQ(listed.out, "https://two.example:8443/\nhttps://one.example/ (with a token)\n");
  EXPECT_EQ(listed.out.find("s3cret"), std::string::npos);

  struct Unread {
    std::string text, err;
  };
  for (const Unread& u : std::vector<Unread>{
           {"ftp://files.example/", "ftp://files.example/: a relay address starts with https://"},
           {"https://one.example/?token=",
            "https://one.example/: a relay takes one token, ?token=SECRET"}}) {
    SCOPED_TRACE(u.text);
    Ran bad = relay({"add", u.text});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "tavrin-node: " + u.err + "\n");
  }

  // Removing without the token removes the tokened entry; a text that names nothing saves nothing.
  EXPECT_EQ(relay({"remove", "https://one.example/"}).out,
            "Removed. Restart tavrin-node serve to stop using it.\n");
  Ran missing = relay({"remove", "https://one.example/"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "tavrin-node: https://one.example/ is not a relay of this device\n");
  EXPECT_EQ(relay({"list"}).out, "https://two.example:8443/\n");

  Ran no_cluster = run({"--data", (tmp_->path / "nobody").string(), "relay", "list"});
  EXPECT_EQ(no_cluster.code, 1);
  EXPECT_EQ(no_cluster.err, "tavrin-node: this device belongs to no cluster\n");
  // The service holds the home store: the local form says so.
  Ran held = run({"--data", home().string(), "relay", "add", "https://three.example/"});
  EXPECT_EQ(held.code, 1);
  EXPECT_TRUE(held.err.starts_with("tavrin-node: ")) << held.err;
  EXPECT_EQ(held.out, "");

  // Through the service the cluster agrees; the text is read before anything is sent.
  Ran through = at_home({"relay", "add", "https://three.example/?token=abc"});
  EXPECT_EQ(through.code, 0) << through.err;
  EXPECT_EQ(through.out, "Added: the cluster's devices use it from their next start.\n");
  through = at_home({"relay", "remove", "https://three.example/"});
  EXPECT_EQ(through.code, 0) << through.err;
  EXPECT_EQ(through.out, "Removed: the cluster's devices stop using it from their next start.\n");
  Ran unread = run({"--data", home().string(), "relay", "add", "ftp://x", "--api", dead_api_});
  EXPECT_EQ(unread.code, 1);
  EXPECT_EQ(unread.err, "tavrin-node: ftp://x: a relay address starts with https://\n");
}

TEST_F(Commands, PeopleKeysAndTokens) {
  // person: by name (any case of A to Z) and by the start of the id; no comma without a department.
  Ran person = at_home({"person", host_, "--role", "admin", "--department", " Research "});
  ASSERT_EQ(person.code, 0) << person.err;
  EXPECT_EQ(person.out,
            host_ + " is admin, Research now, as the computers of the cluster agreed.\n");
  person = at_home({"person", home_id_.substr(0, 10), "--role", "admin", "--department", "   "});
  EXPECT_EQ(person.out, host_ + " is admin now, as the computers of the cluster agreed.\n")
      << person.err;

  struct Refused {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string upper = [&] {
    std::string s = home_id_.substr(0, 10);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  for (const Refused& c : std::vector<Refused>{
           // The last administrator stays one.
           {{"person", host_, "--role", "developer"},
            "a cluster keeps one administrator at least: make another one first"},
           // Upper-case hexadecimal and three digits match no id.
           {{"person", upper, "--role", "admin"}, "no member is called " + upper},
           {{"person", home_id_.substr(0, 3), "--role", "admin"},
            "no member is called " + home_id_.substr(0, 3)},
           // Four digits that begin both ids.
           {{"person", home_id_.substr(0, 4), "--role", "admin"},
            "2 members answer to " + home_id_.substr(0, 4) + ": give the start of its id"},
           {{"key", "create", "x", "--owner", "nobody"}, "no member is called nobody"},
           {{"tokens", "give", "nobody", "5"}, "no member is called nobody"},
       }) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Ran r = at_home(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "tavrin-node: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }

  // key create shows the key once; revoke names it as typed.
  Ran key = at_home({"key", "create", "ci", "--owner", host_});
  ASSERT_EQ(key.code, 0) << key.err;
  const std::string id = key.out.substr(0, key.out.find("  "));
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(
      key.out.ends_with("\nThe key shows this once: keep it with the program that uses it.\n"))
      << key.out;
  EXPECT_EQ(std::count(key.out.begin(), key.out.end(), '\n'), 2);
  EXPECT_EQ(at_home({"key", "revoke", id}).out, "Revoked " + id + ".\n");
  Ran unknown = at_home({"key", "revoke", "no-such-key"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_TRUE(unknown.err.starts_with("tavrin-node: ")) << unknown.err;
  EXPECT_EQ(unknown.out, "");

  // tokens policy: the department values are read before anything is sent (no service at all here).
  struct Department {
    std::string value, err;
  };
  for (const Department& d : std::vector<Department>{
           {"Research", "a department's limit is NAME=TOKENS"},
           {"Research=-5", "invalid digit found in string"},
           {"Research=", "cannot parse integer from empty string"},
           {"Research=18446744073709551616", "number too large to fit in target type"},
       }) {
    SCOPED_TRACE(d.value);
    Ran r = run({"--data", home().string(), "tokens", "policy", "--department", d.value, "--api",
                 dead_api_});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "tavrin-node: " + d.err + "\n");
  }
  Ran policy = at_home({"tokens", "policy", "--daily", "1000", "--reserve", "10", "--department",
                        " Research = 500 ", "--department", "Sales=+5"});
  EXPECT_EQ(policy.out,
            "Tokens: 1000 tokens a day, with 10% for the administrators' reserve, as the cluster "
            "agreed.\n")
      << policy.err;
  policy = at_home({"tokens", "policy", "--earn"});
  EXPECT_EQ(
      policy.out,
      "Tokens: earn by giving, with 30% for the administrators' reserve, as the cluster agreed.\n")
      << policy.err;

  // A request for more, listed, left for later, gone.
  EXPECT_EQ(at_home({"tokens", "ask", "50", "more tests"}).out,
            "Asked the administrators for 50 tokens.\n");
  Ran requests = at_home({"tokens", "requests"});
  EXPECT_EQ(requests.out, fmt::format("  {:24} {:>9} tokens  0 min ago  more tests\n", host_, 50))
      << requests.err;
  EXPECT_EQ(at_home({"tokens", "later", host_}).out, host_ + "'s request is left for later.\n");
  EXPECT_EQ(at_home({"tokens", "requests"}).out, "No request for more tokens waits.\n");
  // The reserve is empty: the service's refusal, unchanged.
  Ran give = at_home({"tokens", "give", host_, "100"});
  EXPECT_EQ(give.code, 1);
  EXPECT_EQ(give.err, "tavrin-node: the reserve does not hold that many tokens\n");
  EXPECT_EQ(give.out, "");
}

TEST_F(Commands, GroupsBatchMeasureAndJob) {
  // An hours value that does not read fails before any call (there is no service at --api).
  Ran hours = run({"--data", home().string(), "group", "lab", "--hours", "09:00-17:00", "--hours",
                   "0900", "--api", dead_api_});
  EXPECT_EQ(hours.code, 1);
  EXPECT_EQ(hours.err, "tavrin-node: hours are HH:MM-HH:MM\n");

  Ran group = at_home({"group", "lab", "--cores", "2", "--hours", "09:00-17:00"});
  ASSERT_EQ(group.code, 0) << group.err;
  EXPECT_EQ(group.out,
            "The group lab: half the memory, 2 cores, 09:00\u201317:00, as the cluster agreed.\n");
  EXPECT_EQ(at_home({"group", "lab", "--remove"}).out, "The group lab is gone.\n");

  // batch: the code alone on a line, then inside the join instruction.
  Ran batch = at_home({"batch", "lab machines", "--devices", "2"});
  ASSERT_EQ(batch.code, 0) << batch.err;
  const std::string code = batch.out.substr(0, batch.out.find('\n'));
  EXPECT_TRUE(code.starts_with("TAVRIN:")) << batch.out;
  EXPECT_EQ(
      batch.out,
      code + "\nOn each computer, by hand or by your IT tools: tavrin-node join " + code +
          "\nEach waits for you: let it in from the panel's Organization page, or refuse it.\n");

  Ran measure = at_home({"measure"});
  EXPECT_EQ(measure.code, 0) << measure.err;
  EXPECT_EQ(measure.out,
            "Every device measures itself again within a minute; the next plan places them by what "
            "it measured.\n");

  // job: no model runs, so the first question ends it with the service's answer.
  write_all(tmp_->path / "questions.txt", "What is 1+1?\n\n  And 2+2?  \n");
  Ran job = at_home({"job", (tmp_->path / "questions.txt").string(), "--out",
                     (tmp_->path / "answers.jsonl").string()});
  EXPECT_EQ(job.code, 1);
  EXPECT_EQ(job.err, "tavrin-node: no model runs in the cluster\n");
  EXPECT_EQ(job.out, "");
  Ran no_file = at_home(
      {"job", (tmp_->path / "none.txt").string(), "--out", (tmp_->path / "a2.jsonl").string()});
  EXPECT_EQ(no_file.code, 1);
  EXPECT_TRUE(no_file.err.starts_with("tavrin-node: ")) << no_file.err;
  EXPECT_FALSE(fs::exists(tmp_->path / "a2.jsonl"));
}

// The second member goes for good here: the tests before it that look for it run first, as
// they are written (and each runs with a suite of its own under ctest).
TEST_F(Commands, RemoveFindsOneMemberThenRemovesIt) {
  const std::string both = home_id_.substr(0, 4);
  Ran several = at_home({"remove", both});
  EXPECT_EQ(several.code, 1);
  EXPECT_EQ(several.err,
            "tavrin-node: 2 members answer to " + both + ": give the start of its id\n");
  Ran nobody = at_home({"remove", "nobody"});
  EXPECT_EQ(nobody.err, "tavrin-node: no member is called nobody\n");
  Ran itself = at_home({"remove", home_id_.substr(0, 10)});
  EXPECT_EQ(itself.code, 1);
  EXPECT_EQ(itself.err, "tavrin-node: a device cannot remove itself\n");

  // The second never ran, so the service knows no name for it.
  Ran removed = at_home({"remove", second_id_.substr(0, 10)});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed . The computers of the cluster let it in no more.\n");
  Ran members = at_home({"members"});
  EXPECT_EQ(members.out.find(second_id_.substr(0, 10)), std::string::npos) << members.out;
  EXPECT_EQ(at_home({"remove", second_id_.substr(0, 10)}).err,
            "tavrin-node: no member is called " + second_id_.substr(0, 10) + "\n");
}

// While the service runs it holds the model store: add refuses and prints nothing, list asks the
// service (which has no models), and with no service at --api both reasons are given.
TEST_F(Commands, TheServiceHoldsTheModelStoreAndGivesTheAudit) {
  write_all(tmp_->path / "model.gguf", text_of(test_support::make_gguf({.layers = 2})));
  Ran held = run({"--data", home().string(), "model", "add", (tmp_->path / "model.gguf").string()});
  EXPECT_EQ(held.code, 1);
  EXPECT_EQ(held.err,
            "tavrin-node: the service holds the model store: stop tavrin-node serve first\n");
  EXPECT_EQ(held.out, "");
  Ran served = at_home({"model", "list"});
  EXPECT_EQ(served.code, 0) << served.err;
  EXPECT_EQ(served.out, "");
  Ran neither = run({"--data", home().string(), "model", "list", "--api", dead_api_});
  EXPECT_EQ(neither.code, 1);
  EXPECT_EQ(neither.err,
            "tavrin-node: the service holds the model store: stop tavrin-node serve first; and the "
            "service: " +
                no_service(dead_api_).substr(13));

  // The creator keeps the cluster log: its audit tables, and the report for an inspector. A change
  // reaches the audit once the log applies it, a moment after the service starts; the suite's
  // set-up saw the creator as an administrator before that, by its membership alone, so the audit
  // is asked until it holds a change.
  Ran changes;
  test_support::eventually(
      [&] {
        changes = at_home({"audit"});
        return changes.code == 0 && changes.out.find("\n20") != std::string::npos;
      },
      60s, 200ms);
  EXPECT_EQ(changes.code, 0) << changes.err;
  EXPECT_TRUE(changes.out.starts_with("when,by,what\n")) << changes.out;
  EXPECT_NE(changes.out.find("\n20"), std::string::npos) << "a dated change: " << changes.out;
  const fs::path report = tmp_->path / "report.PDF";
  Ran pdf = at_home({"audit", "--usage", "--out", report.string()});
  EXPECT_EQ(pdf.code, 0) << pdf.err;
  EXPECT_EQ(pdf.out, "The report for an inspector is written to " + report.string() + ".\n");
  EXPECT_TRUE(read_all(report).starts_with("%PDF-1.7")) << "a PDF whatever --usage says";
}

// Every command that calls the service, with nothing listening at its --api address.
TEST_F(LocalCommands, EveryServiceCommandSaysWhenNoServiceAnswers) {
  const std::string questions = (tmp_->path / "q1.txt").string();
  write_all(questions, "hello\n");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"relay", "add", "https://r.example/"},
           {"relay", "remove", "https://r.example/"},
           {"person", "laptop", "--role", "user"},
           {"key", "create", "k"},
           {"key", "revoke", "k1"},
           {"tokens", "policy", "--daily", "5"},
           {"tokens", "give", "laptop", "5"},
           {"tokens", "ask", "5", "why"},
           {"tokens", "requests"},
           {"tokens", "later", "laptop"},
           {"remove", "laptop"},
           {"group", "lab", "--hours", "19:00-08:00"},
           {"batch", "lab"},
           {"audit"},
           {"audit", "--usage", "--out", (tmp_->path / "never.csv").string()},
           {"measure"},
           {"job", questions, "--out", (tmp_->path / "q1.jsonl").string()},
       }) {
    SCOPED_TRACE(args[0] + " " + args.back());
    args.insert(args.begin(), {"--data", (tmp_->path / "nobody").string()});
    args.insert(args.end(), {"--api", dead_api_});
    Ran r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, no_service(dead_api_));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(tmp_->path / "never.csv"));
}

// A control API that answers GetAudit with fixed tables and refuses MeasureAll, as a service of an
// organization's cluster would for a person who is not an administrator.
class CannedService {
 public:
  CannedService(std::string changes, std::string usage)
      : server_([changes, usage](const test_support::CannedHttpServer::Request& request) {
          if (request.target() == "/tavrin.v1.ClusterService/ListModels") {
            // As a service off loopback: only with its key.
            if (request[boost::beast::http::field::authorization] != "Bearer k3y")
              return test_support::http_answer(
                  401, "application/json",
                  R"({"error":{"message":"this API wants its key","type":"authentication_error"}})");
            v1::ListModelsResponse answer;
            answer.models.push_back({"small", std::string(64, 'a'), 2'500'000, 3, true});
            answer.models.push_back(
                {std::string(44, 'n'), std::string(64, 'b'), 4'900'000'000, 40, false});
            return test_support::http_answer(200, "application/proto",
                                             text_of(answer.encode_to_bytes()));
          }
          if (request.target() == "/tavrin.v1.ClusterService/GetAudit") {
            v1::GetAuditResponse answer;
            answer.changes_csv = changes;
            answer.usage_csv = usage;
            return test_support::http_answer(200, "application/proto",
                                             text_of(answer.encode_to_bytes()));
          }
          return test_support::http_answer(
              403, "application/json",
              R"({"code":"permission_denied","message":"only an administrator does that"})");
        }) {}
  std::string address() const { return server_.address_text(); }

 private:
  test_support::CannedHttpServer server_;
};

TEST_F(LocalCommands, AuditTablesAsTheyCameAndARefusal) {
  const std::string changes =
      "when,who,what\r\n2027-03-05 14:07,admin,\"person laptop, developer\"";
  const std::string usage = "day,member,tokens\n2027-03-05,laptop,12\n";
  CannedService service(changes, usage);
  auto audit = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", (tmp_->path / "nobody").string(), "audit"});
    args.insert(args.end(), {"--api", service.address()});
    return run(std::move(args));
  };
  Ran table = audit({});
  EXPECT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.out, changes);  // no line end added
  EXPECT_EQ(audit({"--usage"}).out, usage);

  const fs::path out = tmp_->path / "audit" / "usage.CSV";
  Ran written = audit({"--usage", "--out", out.string()});
  EXPECT_EQ(written.code, 0) << written.err;
  EXPECT_EQ(written.out, "Written to " + out.string() + ".\n");
  EXPECT_EQ(read_all(out), usage);
  written = audit({"--out", out.string()});
  EXPECT_EQ(read_all(out), changes);

  // A file that cannot be written: the system's error and nothing printed.
  write_all(tmp_->path / "plain-file", "x");
  Ran unwritable = audit({"--out", (tmp_->path / "plain-file" / "a.csv").string()});
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_TRUE(unwritable.err.starts_with("tavrin-node: ")) << unwritable.err;
  EXPECT_EQ(unwritable.out, "");

  Ran measure =
      run({"--data", (tmp_->path / "nobody").string(), "measure", "--api", service.address()});
  EXPECT_EQ(measure.code, 1);
  EXPECT_EQ(measure.err, "tavrin-node: only an administrator does that\n");
  EXPECT_EQ(measure.out, "");

  // model list asks the service when the store does not open, with the key as every call does; a
  // long name pushes the rest of its row to the right.
  write_all(tmp_->path / "a-file", "x");
  const std::vector<std::string> list{
      "--data", (tmp_->path / "a-file").string(), "model", "list", "--api", service.address()};
  Ran listed = run(list, {"TAVRIN_API_KEY=k3y"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            fmt::format("{:<40}   3 layers     2.5 MB  whole            {}\n"
                        "{}  40 layers    4.90 GB  in part          {}\n",
                        "small", std::string(64, 'a'), std::string(44, 'n'), std::string(64, 'b')));
  Ran keyless = run(list);
  EXPECT_EQ(keyless.code, 1);
  EXPECT_NE(keyless.err.find("; and the service: "), std::string::npos) << keyless.err;
  EXPECT_NE(keyless.err.find("401"), std::string::npos) << keyless.err;
  EXPECT_EQ(keyless.out, "");
}

TEST_F(LocalCommands, ServiceInstallWritesAUnitAndUninstallRemovesIt) {
  const fs::path user_home = tmp_->path / "signin-home";
  const fs::path unit = user_home / ".config/systemd/user/tavrin-node.service";
  const std::string data = (tmp_->path / "unit-data").string();
  // No systemd user manager in this environment: no XDG_RUNTIME_DIR.
  auto service = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", data, "service"});
    return run(std::move(args), {"HOME=" + user_home.string()});
  };
  Ran printed = service({"install", "--print"});
  ASSERT_EQ(printed.code, 0) << printed.err;
  const std::string exec = "ExecStart=" + program() + " --data " + data +
                           " serve --listen 0.0.0.0:7700 --api 127.0.0.1:7600\n";
  EXPECT_TRUE(printed.out.starts_with("# " + unit.string() + "\n[Unit]\n")) << printed.out;
  EXPECT_NE(printed.out.find(exec), std::string::npos) << printed.out;
  EXPECT_FALSE(fs::exists(unit));

  Ran installed = service({"install"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out,
            "Done.\nNo systemd user manager answers now: run \"systemctl --user enable --now "
            "tavrin-node.service\" "
            "once you have signed in.\n");
  const std::string text = read_all(unit);
  EXPECT_NE(text.find(exec), std::string::npos) << text;
  EXPECT_EQ(printed.out, "# " + unit.string() + "\n" + text + "\n");

  if (auto analyze = test_support::on_path("systemd-analyze")) {
    Program verify(analyze->string(), {"verify", "--man=no", unit.string()},
                   {"PATH=/usr/bin:/bin", "HOME=" + user_home.string()});
    const int code = verify.finish(30s);
    // A container without a running systemd may not let it load units at all; a fault of the unit
    // itself names the unit's file.
    if (code != 0 && verify.err.find(unit.filename().string()) == std::string::npos)
      std::cout << "systemd-analyze could not run here: " << verify.err << "\n";
    else
      EXPECT_EQ(code, 0) << verify.out << verify.err;
  }

  EXPECT_EQ(service({"uninstall", "--print"}).out,
            "rm " + unit.string() + "\nrm " +
                (unit.parent_path() / "default.target.wants/tavrin-node.service").string() + "\n");
  EXPECT_TRUE(fs::exists(unit));
  Ran removed = service({"uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Done.\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(service({"uninstall"}).out, "Done.\n");  // gone already: not an error
}

TEST_F(LocalCommands, UpdateLoadLeavesItsOfferAndStopItsMarker) {
  const fs::path data = tmp_->path / "update-data";
  for (int i = 0; i < 2; ++i) {
    Ran stop = run({"--data", data.string(), "update", "stop"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "Within a minute this computer's service stops the rollout.\n");
    EXPECT_TRUE(fs::exists(data / "updates/stop"));
    EXPECT_EQ(fs::file_size(data / "updates/stop"), 0u);
  }

  // An update signed by the key that TAVRIN_UPDATE_KEY names, as a tar archive.
  const standins::UpdateKey key = standins::make_update_key();
  const fs::path folder = tmp_->path / "update-folder";
  standins::write_update_folder(
      folder,
      {{"windows-x86_64", "0.2.0", "", "Tavrin_0.2.0_x64-setup.exe", "MZ installer", ""},
       {"linux-x86_64", "0.2.0", "", "tavrin_0.2.0_amd64.deb", "deb installer", ""}},
      key);
  const fs::path tar = tmp_->path / "update.tar";
  standins::write_tar_of_folder(tar, folder);
  const std::string trusted = "TAVRIN_UPDATE_KEY=" + key.public_base64();
  Ran loaded =
      run({"--data", data.string(), "update", "load", tar.string(), "--at-once", "3"}, {trusted});
  EXPECT_EQ(loaded.code, 0) << loaded.err;
  EXPECT_EQ(loaded.out,
            "Tavrin 0.2.0 for linux-x86_64, windows-x86_64 is checked and kept. Within a minute "
            "this computer's "
            "service offers it to the cluster, 3 devices at a time.\n");
  EXPECT_TRUE(fs::exists(data / "updates/offer.json"));
  EXPECT_FALSE(fs::exists(data / "updates/stop")) << "a new offer ends the stop request";

  // The same update checked against the program's own key: refused, and the offer left as it was.
  const std::string offer = read_all(data / "updates/offer.json");
  Ran untrusted = run({"--data", data.string(), "update", "load", folder.string()});
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_TRUE(untrusted.err.starts_with("tavrin-node: ")) << untrusted.err;
  EXPECT_EQ(untrusted.out, "");
  EXPECT_EQ(read_all(data / "updates/offer.json"), offer);
}

// A hub that answers like Hugging Face over plain HTTP: the published SHA-256 (or none) and size,
// then the bytes.
class PlainHub {
 public:
  PlainHub(Bytes file, std::optional<std::string> sha)
      : server_(
            [file = text_of(file), sha](const test_support::CannedHttpServer::Request& request) {
              if (request.target() != "/org/tiny/resolve/main/tiny-Q4_K_M.gguf")
                return test_support::http_answer(404, "text/plain", "Entry not found");
              if (request.method() == boost::beast::http::verb::head) {
                std::string head =
                    "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(file.size()) + "\r\n";
                if (sha) head += "x-linked-etag: \"" + *sha + "\"\r\n";
                return head + "x-linked-size: " + std::to_string(file.size()) +
                       "\r\nconnection: close\r\n\r\n";
              }
              return test_support::http_answer(200, "application/octet-stream", file);
            }) {}
  std::string address() const { return "http://" + server_.address_text(); }

 private:
  test_support::CannedHttpServer server_;
};

TEST_F(LocalCommands, ModelAddListExportAndPull) {
  const fs::path data = tmp_->path / "models";
  const std::string d = data.string();
  const fs::path file = tmp_->path / "files" / "example-8B-Q4_K_M.gguf";
  fs::create_directories(file.parent_path());
  const Bytes model = test_support::make_gguf({.layers = 3});
  write_all(file, text_of(model));
  write_all(tmp_->path / "files" / "notes.gguf", "these are notes, not a model");

  EXPECT_EQ(run({"--data", d, "model", "list"}).out,
            "No models on this device yet: tavrin-node model add <file.gguf>\n");

  struct Bad {
    fs::path path;
    std::string err_start;
  };
  for (const Bad& b : std::vector<Bad>{
           {tmp_->path / "files" / "none.gguf",
            (tmp_->path / "files" / "none.gguf").string() + ": No such file or directory"},
           {tmp_->path / "files" / "notes.gguf", ""}}) {
    SCOPED_TRACE(b.path.string());
    Ran r = run({"--data", d, "model", "add", b.path.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("tavrin-node: " + b.err_start)) << r.err;
    EXPECT_EQ(r.out.find("Added"), std::string::npos) << r.out;
  }

  // The progress line goes into the pipe as whole lines, then the summary.
  Ran added = run({"--data", d, "model", "add", file.string()});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out.find('\r'), std::string::npos) << added.out;
  const auto at = added.out.find("Added example-8B-Q4_K_M \u2014 3 layers, ");
  ASSERT_NE(at, std::string::npos) << added.out;
  EXPECT_TRUE(added.out.substr(0, at).starts_with("Hashing ")) << added.out;
  const std::string hash = test_support::line_after(added.out, "\nHash ");
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_TRUE(added.out.ends_with(
      "Hash " + hash +
      "\nThe other members fetch its layers from this device while tavrin-node serve runs.\n"))
      << added.out;

  Ran listed = run({"--data", d, "model", "list"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out.find("No models"), std::string::npos);
  EXPECT_TRUE(listed.out.starts_with(fmt::format("{:<40} {:>3} layers ", "example-8B-Q4_K_M", 3)))
      << listed.out;
  EXPECT_TRUE(listed.out.ends_with(fmt::format("  {:<16} {}\n", "whole", hash))) << listed.out;

  // export: compact names the written file's length; full the model's.
  const fs::path compact = tmp_->path / "window.gguf";
  Ran exported = run({"--data", d, "model", "export", "example-8B-Q4_K_M", "--layers", "0:2",
                      "--out", compact.string(), "--compact"});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_TRUE(exported.out.starts_with("Wrote the layers 0:2 of example-8B-Q4_K_M to " +
                                       compact.string() + " ("))
      << exported.out;
  EXPECT_TRUE(exported.out.ends_with("\nRun them: tavrin-node ring --model " + compact.string() +
                                     " --layers 0:2 ...\n"))
      << exported.out;
  ASSERT_TRUE(fs::exists(compact));
  EXPECT_NE(exported.out.find(" of data in a " + kilobytes(fs::file_size(compact)) + " file).\n"),
            std::string::npos)
      << exported.out;
  // Without --compact the file has the model's full length, holes outside the window.
  const fs::path full = tmp_->path / "full.gguf";
  exported = run({"--data", d, "model", "export", "example-8B-Q4_K_M", "--layers", "0:2", "--out",
                  full.string()});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_NE(exported.out.find(" of data in a " + kilobytes(model.size()) + " file).\n"),
            std::string::npos)
      << exported.out;
  EXPECT_EQ(fs::file_size(full), model.size());
  Ran refused = run({"--data", d, "model", "export", "example-8B-Q4_K_M", "--layers", "0:2",
                     "--out", file.string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(
      refused.err.starts_with("tavrin-node: " + file.string() + " is the file of the model"))
      << refused.err;
  EXPECT_EQ(read_all(file), text_of(model));
}

TEST_F(LocalCommands, ModelPullShowsProgressOnATerminalAndLinesInAPipe) {
  const Bytes model = test_support::make_gguf({.layers = 3});
  test_support::TempFolder scratch;
  write_all(scratch.path / "m.gguf", text_of(model));
  const std::string sha = [&] {
    Program sum("/usr/bin/sha256sum", {(scratch.path / "m.gguf").string()}, {"PATH=/usr/bin:/bin"});
    sum.finish();
    return sum.out.substr(0, 64);
  }();
  const std::string size = kilobytes(model.size());

  PlainHub hub(model, sha);
  const fs::path data = tmp_->path / "pulled";
  const std::string kept = (data / "downloads" / "tiny-Q4_K_M.gguf").string();
  std::vector<std::string> pull{"--data",   data.string(),      "model",   "pull",
                                "org/tiny", "tiny-Q4_K_M.gguf", "--quant", "NO_SUCH_QUANT",
                                "--source", hub.address()};
  Ran piped = run(pull);
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out.find('\r'), std::string::npos) << piped.out;
  EXPECT_TRUE(piped.out.starts_with("Downloaded 0 KB of " + size + "\n")) << piped.out;
  EXPECT_NE(piped.out.find("Downloaded " + size + " of " + size + "\n" + kept +
                           " matches its published SHA-256.\nHashing "),
            std::string::npos)
      << piped.out;
  EXPECT_NE(piped.out.find("\nAdded tiny-Q4_K_M \u2014 3 layers, " + size + ".\nHash "),
            std::string::npos)
      << piped.out;
  EXPECT_EQ(piped.out.find("other members"), std::string::npos);

  // On a terminal the line is rewritten in place and ended once the step is done.
  PlainHub unpublished(model, std::nullopt);
  const fs::path to = tmp_->path / "pulled-elsewhere";
  Program on_tty = Program::on_terminal(
      program(),
      {"--data", (tmp_->path / "pulled-tty").string(), "model", "pull", "org/tiny",
       "tiny-Q4_K_M.gguf", "--to", to.string(), "--source", unpublished.address()},
      environment({}));
  ASSERT_EQ(on_tty.finish(90s), 0) << on_tty.out << on_tty.err;
  EXPECT_TRUE(on_tty.out.starts_with("\rDownloaded 0 KB of " + size + "   ")) << on_tty.out;
  EXPECT_NE(
      on_tty.out.find("\rDownloaded " + size + " of " + size + "   \n" +
                      (to / "tiny-Q4_K_M.gguf").string() +
                      " \u2014 the source published no SHA-256; it is " + sha + ".\n\rHashing "),
      std::string::npos)
      << on_tty.out;
  EXPECT_NE(on_tty.out.find("   \nAdded tiny-Q4_K_M \u2014 3 layers, " + size + ".\nHash "),
            std::string::npos)
      << on_tty.out;

  // A file the hub does not have: its error, nothing added.
  pull[5] = "absent.gguf";
  Ran absent = run(pull);
  EXPECT_EQ(absent.code, 1);
  EXPECT_TRUE(absent.err.starts_with("tavrin-node: ")) << absent.err;
  EXPECT_EQ(absent.out.find("Added"), std::string::npos) << absent.out;
}

}  // namespace
}  // namespace tavrin
