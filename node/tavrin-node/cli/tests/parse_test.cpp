// The command line: command lines in, typed records and exit statuses out.
#include <gtest/gtest.h>
#include <sodium.h>

#include <sstream>

#include "tavrin/cli/tree.hpp"
#include "tavrin/common/encoding.hpp"

using namespace tavrin::cli;

namespace {

// Feeds argument lists to parse_command_line and checks the record, the exit status and the text
// written. The tests go through parse(), which captures both output streams in strings, and mostly
// through as<T>(), which takes the wanted command out of the record. Node ids are generated afresh
// on each run, so expected values are derived from them and not written down. No state passes from
// one test to another.
struct Parsed {
  std::optional<Cli> cli;
  int code;
  std::string out, err;
};

// The parsed record is moved out, while the stream texts are copied, so the result outlives the
// local streams.
Parsed parse(std::vector<std::string> args) {
  std::ostringstream out, err;
  auto r = parse_command_line(args, out, err);
  return {std::move(r.cli), r.exit_code, out.str(), err.str()};
}

// The reference points into p. With a temporary, as in as<Info>(parse(...)).json, it lasts only to
// the end of the full expression, so callers that keep a record copy it with auto. A record of
// another command makes std::get throw, which fails the test.
template <class T>
const T& as(const Parsed& p) {
  // ASSERT_TRUE cannot stand here, because it returns void from a function that must return a
  // value.
  EXPECT_TRUE(p.cli.has_value()) << p.err;
  return std::get<T>(p.cli->command);
}

// Makes a real key pair and keeps only the public half, because parse_node_id refuses bytes that
// are not a valid curve point. The result is 64 hex digits, which also serve as a model hash.
std::string node_hex() {
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  return tavrin::to_hex(std::span<const std::uint8_t>(pk, 32));
}

// Encodes without padding characters: 32 bytes are 256 bits, which make 51 full groups of five and
// one bit over, so 52 characters.
std::string base32_of(const std::string& hex) {
  auto bytes = *tavrin::from_hex(hex);
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    // Bits already written are shifted up and out, which is well defined for an unsigned type. At
    // most 4 bits wait from the byte before, so no more than 12 matter at once.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlpha[(acc >> bits) & 31];
    }
  }
  // The bits left over go to the top of the last group with zeros below. For a 32-byte key that is
  // one bit moved up by 4.
  if (bits > 0) out += kAlpha[(acc << (5 - bits)) & 31];
  return out;
}

// Dereferences without a check, so it is meant for literals that are known to parse.
tavrin::SocketAddress addr(const char* text) { return *parse_socket_address(text); }

}  // namespace

TEST(CommandLine, ExitStatusOfEveryKindOfLine) {
  // A valid id lets the --next of the ring rows parse, so that those rows fail on the option they
  // are about. The --prev row ends its 64 characters in "AA", which the hex reader refuses for the
  // upper case.
  const std::string id = node_hex();
  struct Case {
    std::vector<std::string> args;
    int code;  // -1: parsed into a record
  };
  // Help and version requests give 0 and refused lines give 2. Some rows come in pairs that mark a
  // limit: 4294967296 is refused for --devices but read for --minutes, and a numeric scope such as
  // %3 is read where %eth0 is not. An export window of 40:0 still yields a record, while ring
  // refuses 6:5.
  const Case cases[] = {
      {{}, 2},
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"help"}, 0},
      {{"help", "relay", "add"}, 0},
      {{"relay", "help", "add"}, 0},
      {{"--version"}, 0},
      {{"-V"}, 0},
      {{"serve", "--version"}, 2},
      {{"serve", "-V"}, 2},
      {{"--data", "/tmp/x"}, 2},
      {{"relay"}, 2},
      {{"model"}, 2},
      {{"nosuch"}, 2},
      {{"inf"}, 2},  // no abbreviations
      {{"serve", "--lis", "0.0.0.0:1"}, 2},
      {{"serve", "-x"}, 2},
      {{"info", "--json", "--json"}, 2},
      {{"create", "--name", "a", "--name", "b"}, 2},
      {{"report"}, 2},
      {{"report", "On"}, 2},
      {{"report", "enable"}, 2},
      {{"report", "on", "extra"}, 2},
      {{"join"}, 2},
      {{"serve", "--api", "localhost:7600"}, 2},
      {{"serve", "--api", "127.0.0.1"}, 2},
      {{"serve", "--api"}, 2},
      {{"serve", "--api", "[::1]:7600"}, -1},
      {{"serve", "--api", "0.0.0.0:7600"}, -1},
      {{"serve", "--listen", "[fe80::1%3]:7700"}, -1},
      {{"serve", "--listen", "[fe80::1%eth0]:7700"}, 2},
      {{"batch", "b", "--devices", "4294967296"}, 2},
      {{"batch", "b", "--devices", "4294967295"}, -1},
      {{"invite", "--minutes", "4294967296"}, -1},
      {{"invite", "--minutes", "-1"}, 2},
      {{"batch", "b", "--hours", "-3"}, 2},
      {{"batch", "b", "--hours", "3", "--hours", "4"}, 2},
      {{"job", "in.txt"}, 2},
      {{"person", "m"}, 2},
      {{"person", "m", "--role", "owner"}, 2},
      {{"tokens", "give", "10", "alice"}, 2},
      {{"update", "load", "f", "--api", "127.0.0.1:7600"}, 2},
      {{"update", "stop", "--api", "127.0.0.1:7600"}, 2},
      {{"model", "catalog", "extra"}, 2},
      {{"model", "fetch", std::string(64, 'a'), "--layers", "0:4", "--at", "1.2.3.4:5"}, 2},
      {{"model", "fetch", std::string(64, 'A'), "--layers", "0:4"}, 2},
      {{"model", "fetch", std::string(64, 'a'), "--layers", "40"}, 2},
      {{"model", "fetch", std::string(64, 'a'), "--layers", "0:x"}, 2},
      {{"model", "export", "m", "--layers", "40:0", "--out", "o"}, -1},
      {{"ring", "--model", "m"}, 2},
      {{"ring", "--mirror-only", "--model", "m"}, 2},
      {{"ring", "--model", "m", "--next", "nohash"}, 2},
      {{"ring", "--model", "m", "--next", id + "@0.0.0.0:0", "--layers", "5:5"}, 2},
      {{"ring", "--model", "m", "--next", id + "@0.0.0.0:0", "--layers", "6:5"}, 2},
      {{"ring", "--model", "m", "--next", id + "@0.0.0.0:0", "--kv", "Q8_0"}, 2},
      {{"ring", "--model", "m", "--next", id + "@0.0.0.0:0", "--backend", "Vulkan"}, 2},
      {{"ring", "--model", "m", "--next", id + "@0.0.0.0:0", "--wire", "fp16"}, 2},
      {{"ring", "--model", "m", "--next", id + "@0.0.0.0:0", "--generate", "4294967296"}, 2},
      {{"ring", "--model", "m", "--next", id + "@0.0.0.0:0", "--prev",
        node_hex().substr(0, 62) + "AA"},
       2},
      {{"info", "--json=false"}, 2},
      {{"info", "--json=true"}, 2},
      {{"serve", "--invite="}, 2},
      {{"ring", "--model", "m", "--next", id + "@0.0.0.0:0", "--mirror-only=true"}, 2},
      {{"tokens", "policy", "--reserve=40"}, -1},
      {{"--data", "a", "info", "--data", "b"}, 2},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    // The rows have no names, so the joined arguments label a failure.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    if (c.code == -1) {
      EXPECT_TRUE(p.cli.has_value()) << line << "\n" << p.err;
    } else {
      // Help and errors both leave the record empty, and only the status tells them apart.
      EXPECT_FALSE(p.cli.has_value()) << line;
      EXPECT_EQ(p.code, c.code) << line << "\n" << p.err;
    }
  }
}

// Checks which stream gets the text as well as the words: refused lines leave standard output
// empty, and the version goes there alone. Only telling fragments are matched, so the rest of a
// message may change freely.
TEST(CommandLine, ErrorsGoToStandardErrorAndNameTheArgument) {
  auto p = parse({"model", "fetch", std::string(64, 'a'), "--layers", "40"});
  EXPECT_NE(p.err.find("40 is not a window such as 0:40"), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("Usage:"), std::string::npos);
  EXPECT_TRUE(p.out.empty());
  p = parse({"ring", "--model", "m", "--next", node_hex() + "@0.0.0.0:0", "--backend", "Vulkan"});
  EXPECT_NE(p.err.find("unknown backend Vulkan"), std::string::npos) << p.err;
  p = parse({"ring", "--model", "m", "--next", "abc"});
  EXPECT_NE(p.err.find("expected <node id>@<ip:port>, got abc"), std::string::npos) << p.err;
  // An empty command line is an error too, yet its text lists the commands, and it goes to
  // standard error.
  p = parse({});
  EXPECT_NE(p.err.find("info"), std::string::npos);
  EXPECT_TRUE(p.out.empty());
  p = parse({"--version"});
  EXPECT_EQ(p.out, "tavrin-node 0.1.0\n");
  p = parse({"relay"});
  EXPECT_NE(p.err.find("List them"), std::string::npos) << p.err;
  // With an option but no command, the message states what is missing.
  p = parse({"--data", "x"});
  EXPECT_NE(p.err.find("a subcommand is required"), std::string::npos) << p.err;
}

// Each line gives little more than its command requires, so the values checked are mostly the
// defaults. Optional fields are tested for being unset, which differs from holding zero or an
// empty string.
TEST(CommandLine, DefaultsOfTheCommands) {
  EXPECT_FALSE(as<Info>(parse({"info"})).json);
  EXPECT_TRUE(as<Info>(parse({"info", "--json"})).json);

  auto create = as<Create>(parse({"create"}));
  EXPECT_EQ(create.name, "Home cluster");
  EXPECT_TRUE(create.relay.empty());
  // Both spellings, "--relay A" and "--relay=B", add to one list in the order given.
  create = as<Create>(parse({"create", "--relay", "A", "--relay=B"}));
  EXPECT_EQ(create.relay, (std::vector<std::string>{"A", "B"}));

  auto invite = as<Invite>(parse({"invite"}));
  EXPECT_EQ(invite.listen, addr("0.0.0.0:7700"));
  EXPECT_EQ(invite.minutes, 10u);
  EXPECT_EQ(as<Invite>(parse({"invite", "--minutes", "20"})).minutes, 20u);

  // The parser takes the URL as plain text and does not judge it.
  auto report = as<Report>(parse({"report", "on", "--url", "http://not-checked-here"}));
  EXPECT_EQ(report.action, "on");
  EXPECT_EQ(report.url, "http://not-checked-here");
  EXPECT_FALSE(as<Report>(parse({"report", "status"})).url);

  EXPECT_FALSE(as<Id>(parse({"id"})).key);
  EXPECT_FALSE(as<Join>(parse({"join", "TAVRIN:ABC"})).name);
  EXPECT_EQ(as<Members>(parse({"members"})).api, addr("127.0.0.1:7600"));

  auto add =
      std::get<RelayAction::Add>(as<RelayAction>(parse({"relay", "add", "https://r:1"})).action);
  EXPECT_FALSE(add.api);
  EXPECT_TRUE(
      std::holds_alternative<RelayAction::List>(as<RelayAction>(parse({"relay", "list"})).action));

  auto install = std::get<ServiceAction::Install>(
      as<ServiceAction>(parse({"service", "install", "--print"})).action);
  EXPECT_TRUE(install.print);
  EXPECT_EQ(install.api, addr("127.0.0.1:7600"));
  EXPECT_TRUE(std::get<ServiceAction::Uninstall>(
                  as<ServiceAction>(parse({"service", "uninstall", "--print"})).action)
                  .print);

  auto batch = as<Batch>(parse({"batch", "b"}));
  EXPECT_EQ(batch.devices, 10u);
  EXPECT_EQ(batch.hours, 72u);
  EXPECT_EQ(batch.group, "");

  // For a group, --hours may repeat and is kept as text. For a batch it is a single number, and a
  // second one is refused.
  auto group = as<Group>(parse({"group", "g", "--hours", "19:00-08:00", "--hours", "12:00-13:00"}));
  EXPECT_EQ(group.hours, (std::vector<std::string>{"19:00-08:00", "12:00-13:00"}));
  EXPECT_EQ(group.cores, 0u);
  EXPECT_FALSE(group.remove);

  auto policy =
      std::get<TokensAction::Policy>(as<TokensAction>(parse({"tokens", "policy"})).action);
  EXPECT_FALSE(policy.earn);
  EXPECT_EQ(policy.daily, 0u);
  EXPECT_EQ(policy.reserve, 30u);
  auto ask = std::get<TokensAction::Ask>(as<TokensAction>(parse({"tokens", "ask", "500"})).action);
  EXPECT_EQ(ask.tokens, 500u);
  EXPECT_EQ(ask.reason, "");
  ask = std::get<TokensAction::Ask>(
      as<TokensAction>(parse({"tokens", "ask", "5", "a long reason"})).action);
  EXPECT_EQ(ask.reason, "a long reason");
  // The largest 64-bit value, 2^64 - 1, must come through unchanged.
  auto give = std::get<TokensAction::Give>(
      as<TokensAction>(parse({"tokens", "give", "alice", "18446744073709551615"})).action);
  EXPECT_EQ(give.tokens, 18446744073709551615ull);

  // The role is given because "person m" alone is refused.
  auto person = as<Person>(parse({"person", "m", "--role", "developer"}));
  EXPECT_EQ(person.role, "developer");
  EXPECT_EQ(person.department, "");
  EXPECT_EQ(person.group, "");
  EXPECT_FALSE(person.reserve);

  // Likewise a job is refused without --out, so the line names one to reach the default of 512.
  EXPECT_EQ(as<Job>(parse({"job", "f", "--out", "o"})).max_tokens, 512u);
  EXPECT_EQ(
      std::get<UpdateAction::Load>(as<UpdateAction>(parse({"update", "load", "f"})).action).at_once,
      5u);
  EXPECT_TRUE(std::holds_alternative<UpdateAction::Stop>(
      as<UpdateAction>(parse({"update", "stop"})).action));
  EXPECT_EQ(std::get<RecoveryAction::Save>(
                as<RecoveryAction>(parse({"recovery", "save", "f.json"})).action)
                .file,
            "f.json");
}

// Covers --data before the command, after a command's own options, and inside a nested command
// with an equals sign. All three must fill the same field of the top record.
TEST(CommandLine, DataMayStandAtAnyLevel) {
  auto before = parse({"--data", "/d", "serve"});
  auto after = parse({"serve", "--listen", "1.2.3.4:5", "--data", "/d"});
  auto deep = parse({"model", "list", "--data=/d"});
  ASSERT_TRUE(before.cli && after.cli && deep.cli);
  EXPECT_EQ(before.cli->data, std::filesystem::path("/d"));
  EXPECT_EQ(after.cli->data, std::filesystem::path("/d"));
  EXPECT_EQ(deep.cli->data, std::filesystem::path("/d"));
  EXPECT_FALSE(parse({"serve"}).cli->data);
}

// Follows the model subcommands into their own records, where the hash and the layer window are
// already decoded from text.
TEST(CommandLine, ModelRecords) {
  auto pull = std::get<ModelAction::Pull>(as<ModelAction>(parse({"model", "pull", "glm"})).action);
  EXPECT_EQ(pull.quant, "Q4_K_M");
  EXPECT_EQ(pull.source, "https://huggingface.co");
  EXPECT_FALSE(pull.file);
  EXPECT_FALSE(pull.to);
  EXPECT_EQ(std::get<ModelAction::List>(as<ModelAction>(parse({"model", "list"})).action).api,
            addr("127.0.0.1:7600"));

  std::string hex = node_hex();
  // The spaces inside " 0 : 40 " are part of one argument, and the window must still read as 0 to
  // 40.
  auto fetch = std::get<ModelAction::Fetch>(
      as<ModelAction>(parse({"model", "fetch", hex, "--layers", " 0 : 40 ", "--from", "box", "--at",
                             "192.168.1.100:7700"}))
          .action);
  EXPECT_EQ(tavrin::to_hex(fetch.hash), hex);
  EXPECT_EQ(fetch.layers, (tavrin::LayerWindow{0, 40}));
  EXPECT_EQ(fetch.from, "box");
  EXPECT_EQ(fetch.at, addr("192.168.1.100:7700"));
  // The same hash in base32, either case.
  std::string b32 = base32_of(hex);
  // Runs once with the upper-case text and once with a lower-case copy. The digits 2 to 7 of the
  // alphabet are unchanged by tolower, so both must decode to the same 32 bytes.
  for (auto text : {b32, [&] {
                      std::string l = b32;
                      for (auto& c : l) c = static_cast<char>(std::tolower(c));
                      return l;
                    }()}) {
    auto f = std::get<ModelAction::Fetch>(
        as<ModelAction>(parse({"model", "fetch", text, "--layers", "0:1"})).action);
    EXPECT_EQ(tavrin::to_hex(f.hash), hex);
  }
  auto exp = std::get<ModelAction::Export>(
      as<ModelAction>(parse({"model", "export", "m", "--layers", "0:4", "--out", "o"})).action);
  EXPECT_FALSE(exp.compact);
  EXPECT_TRUE(std::holds_alternative<ModelAction::Catalog>(
      as<ModelAction>(parse({"model", "catalog"})).action));
}

// Checks a ring line with only its required options, then one with many set, then the spellings of
// --kv.
TEST(CommandLine, RingRecord) {
  std::string next = node_hex();
  auto p = parse({"ring", "--model", "m.gguf", "--next", next + "@0.0.0.0:0"});
  ASSERT_TRUE(p.cli) << p.err;
  // The variant holds this record through a unique_ptr, hence the extra dereference. The reference
  // is good only until p is assigned again below, so r must not be read after that.
  const auto& r = *std::get<std::unique_ptr<RingArgs>>(p.cli->command);
  EXPECT_EQ(r.model, "m.gguf");
  EXPECT_TRUE(r.layers.empty() && r.relay.empty() && r.prev.empty());
  EXPECT_EQ(r.listen, addr("0.0.0.0:7700"));
  EXPECT_FALSE(r.mirror_only);
  EXPECT_EQ(r.generate, 64u);
  EXPECT_EQ(r.parallel, 1u);
  EXPECT_EQ(r.backend, 0u);
  EXPECT_EQ(r.max_tokens, 4096u);
  EXPECT_EQ(r.chunk, 256u);
  EXPECT_EQ(r.conversations, 1u);
  EXPECT_EQ(r.kv, 0u);
  EXPECT_EQ(r.threads, 0u);
  EXPECT_EQ(r.draft, 4u);
  // The default is f16 for both the cache and the wire, but the numbers differ: kv is 0 and wire
  // is 1.
  EXPECT_EQ(r.wire, 1u);
  EXPECT_FALSE(r.prompt || r.key || r.engine || r.draft_model || r.replica || r.next_replica);
  EXPECT_EQ(r.next.node.text(), next);
  EXPECT_EQ(r.next.address, addr("0.0.0.0:0"));

  std::string a = node_hex(), b = node_hex();
  // Mixes the accepted forms: windows joined by a comma and by repeating the option, one --prev in
  // hex and one in base32, and a count with a plus sign.
  p = parse({"ring",
             "--model",
             "m",
             "--next",
             next + "@[::1]:7700",
             "--layers",
             "0:20,40:60",
             "--layers",
             "80:81",
             "--prev",
             a,
             "--prev",
             base32_of(b),
             "--kv",
             "q8",
             "--backend",
             "sycl",
             "--wire",
             "f8",
             "--parallel",
             "+3",
             "--prompt",
             "hello",
             "--conversations",
             "8"});
  ASSERT_TRUE(p.cli) << p.err;
  const auto& s = *std::get<std::unique_ptr<RingArgs>>(p.cli->command);
  // "0:20,40:60" gives two windows and the second --layers adds a third, in order.
  EXPECT_EQ(s.layers, (std::vector<tavrin::LayerWindow>{{0, 20}, {40, 60}, {80, 81}}));
  ASSERT_EQ(s.prev.size(), 2u);
  EXPECT_EQ(s.prev[0].text(), a);
  // The id went in as base32 and comes back as hex, so the text form does not depend on how it was
  // typed.
  EXPECT_EQ(s.prev[1].text(), b);
  EXPECT_EQ(s.kv, 1u);
  EXPECT_EQ(s.backend, 8u);
  EXPECT_EQ(s.wire, 3u);
  EXPECT_EQ(s.parallel, 3u);
  EXPECT_EQ(s.conversations, 8u);
  EXPECT_EQ(s.prompt, "hello");
  for (auto kv : {"q8_0", "q8"}) {
    auto q = parse({"ring", "--model", "m", "--next", next + "@1.2.3.4:5", "--kv", kv});
    EXPECT_EQ(std::get<std::unique_ptr<RingArgs>>(q.cli->command)->kv, 1u);
  }
  // An empty string as a separate argument is a value, and the cache reader takes it as f16.
  auto empty_kv = parse({"ring", "--model", "m", "--next", next + "@1.2.3.4:5", "--kv", ""});
  ASSERT_TRUE(empty_kv.cli) << empty_kv.err;
  EXPECT_EQ(std::get<std::unique_ptr<RingArgs>>(empty_kv.cli->command)->kv, 0u);
}
