// Keys, addresses, headers and other pieces that need no network.
// stat() straight from the system: the key file's mode as the system reports it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tavrin/common/encoding.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/network/link.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/probe.hpp"
#include "tavrin/network/relay.hpp"
#include "tavrin/network/relay_wire.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::network {
namespace {
namespace fs = std::filesystem;

using TempDir = test_support::TempFolder;

// Reads the whole file without newline translation, so key bytes compare exactly. A file that
// cannot be opened gives an empty string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Keeps only the permission bits: a regular file's st_mode also carries its type, so 0100600
// becomes 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(NodeKeyFile, MadeOnceWholeAndOwnerOnlyThenReadBack) {
  TempDir dir;
  // Neither "data" nor "deeper" exists yet, so the call has to create the folders as well as the
  // key.
  auto path = dir.path / "data" / "deeper" / "node.key";
  auto first = load_or_create_node_key(path);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(fs::file_size(path), 32u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(path.string() + ".part"));
  auto second = load_or_create_node_key(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->id(), second->id());
  // The file holds the raw seed and nothing else, which is why its size is exactly 32.
  EXPECT_EQ(file_bytes(path), std::string(first->seed().begin(), first->seed().end()));
}

TEST(NodeKeyFile, ProcessesMakingTheKeyAtOnceEndWithTheSameKey) {
  (void)NodeKey::generate();  // the crypto library is ready before the processes part
  constexpr int kProcesses = 6;
  // How the processes interleave is up to the scheduler, so the race is run twenty times, each in
  // a fresh folder with no key yet.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const auto path = dir.path / "node.key";
    // The processes wait on `start` until it closes, then each makes or reads the key and writes
    // the id it ended with to `ids`.
    int start[2], ids[2];
    // Both pipes must exist before the forks so that every child inherits their ends.
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(ids), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        // This read returns at end of file, which comes only when no process holds the write end
        // of `start`. Each child therefore closes its own copy first, and the parent closes the
        // last one after all the forks.
        char c;
        (void)::read(start[0], &c, 1);
        auto key = load_or_create_node_key(path);
        // Stays all zero when no key was obtained, so a failed child still sends a full 32-byte
        // record and the records after it stay aligned.
        std::array<std::uint8_t, 32> id{};
        if (key) id = key->id().bytes;
        // Exit status 0 needs both a complete write and a key. _exit skips the exit handlers and
        // stream buffers copied from the test process. A 32-byte write to a pipe is atomic, so
        // records of different children never mix.
        _exit(::write(ids[1], id.data(), id.size()) == 32 && key ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    ::close(ids[1]);
    // Waiting before reading cannot block the children: their output is 6 * 32 = 192 bytes, which
    // fits in the pipe.
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto on_disk = load_or_create_node_key(path);
    ASSERT_TRUE(on_disk);
    std::array<std::uint8_t, 32> id;
    // Records arrive in the order the children wrote them, so `i` counts records rather than
    // naming a particular child. With the parent's write end closed, a missing record ends the
    // read instead of hanging it.
    for (int i = 0; i < kProcesses; ++i) {
      ASSERT_EQ(::read(ids[0], id.data(), id.size()), 32);
      EXPECT_EQ(id, on_disk->id().bytes) << "round " << round << ", process " << i;
    }
    ::close(ids[0]);
    // Only the key is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  }
}

TEST(NodeKeyFile, WrongLengthIsRefusedAndLeftAlone) {
  TempDir dir;
  auto path = dir.path / "node.key";
  // 31 and 33 sit on either side of the right length. 0 shows that an existing empty file is
  // refused, not treated as a missing key and replaced.
  for (std::size_t len : {0u, 31u, 33u, 4096u}) {
    std::string content(len, 'k');
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the key is loaded.
    std::ofstream(path, std::ios::binary) << content;
    auto key = load_or_create_node_key(path);
    ASSERT_FALSE(key) << len;
    EXPECT_EQ(key.error().message, path.string() + " is not a key");
    EXPECT_EQ(file_bytes(path), content);
  }
}

TEST(NodeKeyFile, LeftoverPartFileDoesNotBrickTheDevice) {
  TempDir dir;
  auto path = dir.path / "node.key";
  std::ofstream(path.string() + ".part", std::ios::binary) << "half a k";
  auto key = load_or_create_node_key(path);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(fs::file_size(path), 32u);
}

TEST(NodeKeyFile, UnreadableFileGivesTheReadingStep) {
  TempDir dir;
  auto key = load_or_create_node_key(dir.path);  // a folder cannot be read as a key
  ASSERT_FALSE(key);
  // Only the prefix is compared, because the rest of the message is the reason for the failure.
  EXPECT_TRUE(key.error().message.starts_with("reading the key: ")) << key.error().message;
}

TEST(NodeIdText, HexAndBase32ReadTheSameKey) {
  auto key = NodeKey::generate();
  auto hex = key.id().text();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(parse_node_id(hex), key.id());
  // base32 of the 32 bytes, RFC 4648 alphabet without padding
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string b32;
  std::uint32_t buffer = 0;
  int bits = 0;
  // 32 bytes are 256 bits: 51 groups of five with one bit left over. Before each byte at most 4
  // bits are pending, so at most 12 matter at once; older bits shifted out of the 32-bit buffer
  // have already been written.
  for (auto b : key.id().bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      b32 += alphabet[(buffer >> bits) & 31];
    }
  }
  // The one remaining bit is moved to the top of a five-bit group whose low bits are zero, giving
  // 52 characters in all.
  if (bits > 0) b32 += alphabet[(buffer << (5 - bits)) & 31];
  EXPECT_EQ(parse_node_id(b32), key.id());
  // 63 digits: one short of a whole key.
  EXPECT_FALSE(parse_node_id(hex.substr(1)));
  EXPECT_FALSE(parse_node_id(std::string(64, 'z')));
  // 32 bytes that are no point of the curve
  bool any_refused = false;
  // Whether such bytes encode a point depends on the value, so sixteen neighbours are tried and
  // one refusal is enough.
  for (char last : std::string("0123456789abcdef")) {
    auto text = std::string(62, 'f') + "f" + last;
    if (!parse_node_id(text)) any_refused = true;
  }
  EXPECT_TRUE(any_refused);
}

// Ids from the byte strings of messages: only 32 bytes that are a point of the curve count.
TEST(NodeIdBytes, OnlyValidKeysAreAdded) {
  auto key = NodeKey::generate();
  const std::string valid(key.id().bytes.begin(), key.id().bytes.end());
  const std::string small_order(32, '\0');  // y = 0: a point of order 4
  struct Case {
    const char* what;
    std::string bytes;
    bool taken;
  };
  const Case cases[] = {{"a valid key", valid, true},
                        {"31 bytes", valid.substr(0, 31), false},
                        {"33 bytes", valid + "x", false},
                        {"empty", "", false},
                        {"no point of the curve", small_order, false}};
  for (const auto& c : cases) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                              c.bytes.size());
    EXPECT_EQ(node_id_from_bytes(bytes).has_value(), c.taken) << c.what;
  }
  std::set<NodeId> ids;
  // The refused first entry must not stop the ones after it, and the second copy of the valid id
  // adds nothing to the set.
  const std::vector<std::string> keys{valid.substr(0, 31), valid, small_order, valid};
  add_node_ids(ids, keys);
  EXPECT_EQ(ids, (std::set<NodeId>{key.id()}));
}

TEST(RelayText, ReadsWritesAndHidesTheToken) {
  auto r = parse_relay_address("https://relay.example.org:8443?token=s3cret");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->url, "https://relay.example.org:8443");
  EXPECT_EQ(r->token, "s3cret");
  EXPECT_EQ(r->text(), "https://relay.example.org:8443?token=s3cret");
  // The debug form must not leak the token; an ellipsis shows that something was left out.
  EXPECT_EQ(r->debug().find("s3cret"), std::string::npos);
  EXPECT_NE(r->debug().find("\u2026"), std::string::npos);
  EXPECT_EQ(r->host(), "relay.example.org");
  EXPECT_EQ(r->port(), 8443);

  auto plain = parse_relay_address("http://10.0.0.1");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->token);
  EXPECT_EQ(plain->port(), kRelayDefaultPort);

  // The last two messages quote the address without its query, so what was given as a token is not
  // repeated in an error.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"ftp://relay.example.org", "ftp://relay.example.org: a relay address starts with https://"},
      {"https://r.example?token=", "https://r.example: a relay takes one token, ?token=SECRET"},
      {"https://r.example?token=a&b", "https://r.example: a relay takes one token, ?token=SECRET"},
  };
  for (auto& c : cases) {
    auto bad = parse_relay_address(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().message, c.error);
  }
  auto unparsable = parse_relay_address("not a url");
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().message.starts_with("the relay not a url: "))
      << unparsable.error().message;
}

TEST(PeerAddrText, ReadsIdAndAddress) {
  auto id = NodeKey::generate().id();
  // The unspecified address and port 0 are accepted and written back unchanged.
  auto p = parse_peer_addr(id.text() + "@0.0.0.0:0");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->id, id);
  EXPECT_EQ(p->addr.port(), 0);
  EXPECT_EQ(p->text(), id.text() + "@0.0.0.0:0");
  auto v6 = parse_peer_addr(id.text() + "@[::1]:7700");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->text(), id.text() + "@[::1]:7700");

  auto no_at = parse_peer_addr("abc");
  ASSERT_FALSE(no_at);
  EXPECT_EQ(no_at.error().message, "expected <node id>@<ip:port>, got abc");
  auto bad_id = parse_peer_addr("xyz@127.0.0.1:1");
  ASSERT_FALSE(bad_id);
  EXPECT_TRUE(bad_id.error().message.starts_with("node id: "));
  // The id is valid here, so the error comes from the address, which lacks a port.
  auto bad_addr = parse_peer_addr(id.text() + "@127.0.0.1");
  ASSERT_FALSE(bad_addr);
  EXPECT_TRUE(bad_addr.error().message.starts_with("address: "));
}

TEST(LinkHeader, LayerFortyAndUnknownMagic) {
  // The header is four magic bytes and then the layer as a 32-bit little-endian number, so 40 is
  // written as 40, 0, 0, 0.
  auto h = encode_link_header(40);
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()),
            (std::vector<std::uint8_t>{'T', 'V', 'L', '1', 40, 0, 0, 0}));
  EXPECT_EQ(decode_link_header(h), 40u);
  // Four different nonzero bytes show that the whole 32-bit value survives, not just its low byte.
  EXPECT_EQ(decode_link_header(encode_link_header(0x01020304)), 0x01020304u);
  // Differs from a good header's magic only in the fourth byte.
  std::array<std::uint8_t, 8> bad{'T', 'V', 'L', '2', 0, 0, 0, 0};
  auto r = decode_link_header(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "a link starts with an unknown magic");
}

TEST(SilenceLimit, FollowsTheRttWithinItsBounds) {
  using namespace std::chrono;
  // The rows fit 600 ms plus four round trips, held between 800 and 2000 ms: 100 ms gives 1000, 10
  // ms would give 640 and is raised to 800, 400 ms would give 2200 and is cut to 2000. An unknown
  // RTT gets the upper bound.
  struct Case {
    std::optional<nanoseconds> rtt;
    milliseconds limit;
  } cases[] = {{milliseconds(10), milliseconds(800)},   {milliseconds(50), milliseconds(800)},
               {milliseconds(100), milliseconds(1000)}, {milliseconds(300), milliseconds(1800)},
               {milliseconds(400), milliseconds(2000)}, {seconds(5), milliseconds(2000)},
               {std::nullopt, milliseconds(2000)}};
  for (auto& c : cases) EXPECT_EQ(silence_limit(c.rtt), c.limit);
  auto s = link_transport_settings();
  EXPECT_EQ(s.keep_alive, milliseconds(300));
  // The idle timeout equals the largest silence limit, and several 300 ms keep-alives fit inside
  // it.
  EXPECT_EQ(s.idle_timeout, milliseconds(2000));
}

TEST(ProbeRate, FromTheReceiversTime) {
  // Bytes and microseconds: 1,048,576 * 8 bits / 100,000 us = 83.886 bits per microsecond, which
  // is Mbit/s.
  auto r = probe_rate(1'048'576, 100'000);
  EXPECT_NEAR(r.rate_mbps, 83.886, 0.001);
  EXPECT_EQ(r.duration.count(), 100'000);
  // A time of zero counts as 1 us, which avoids a division by zero: 1000 * 8 / 1 = 8000.
  auto zero = probe_rate(1000, 0);
  EXPECT_EQ(zero.duration.count(), 1);
  EXPECT_NEAR(zero.rate_mbps, 8000.0, 1e-9);
}

TEST(MemberSet, AddRemoveAndOrder) {
  MemberSet set;
  EXPECT_TRUE(list_member_set(set).empty());
  NodeId a, b, c;
  a.bytes[0] = 0x80;
  b.bytes[0] = 0x01;
  c.bytes[0] = 0x01;
  c.bytes[31] = 0xff;
  EXPECT_TRUE(add_to_member_set(set, a));
  // The result tells whether the set changed, so adding a member again gives false.
  EXPECT_FALSE(add_to_member_set(set, a));
  EXPECT_TRUE(add_to_member_set(set, c));
  EXPECT_TRUE(add_to_member_set(set, b));
  // Ids sort by unsigned bytes from the first on: 0x80 comes after 0x01, and b and c are told
  // apart only by their last byte.
  EXPECT_EQ(list_member_set(set), (std::vector<NodeId>{b, c, a}));
  EXPECT_TRUE(member_set_contains(set, c));
  EXPECT_TRUE(member_set_remove(set, c));
  EXPECT_FALSE(member_set_remove(set, c));
  EXPECT_FALSE(member_set_contains(set, c));
  EXPECT_EQ(list_member_set(set).size(), 2u);
}

TEST(RelayWire, RegisterIsSignedFreshAndBoundToItsRelay) {
  auto key = NodeKey::generate();
  auto now = std::int64_t{1'700'000'000'000};
  // A relay may answer to several addresses; the message has to name one of them, in any position.
  const std::vector<std::string> here{"relay-b.example:7842", "relay-a.example:7842"};
  auto msg = relay_wire::make_register(key, "relay-a.example:7842", now, "tok");
  auto r = relay_wire::read_register(msg, now + 1000, here);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, key.id());
  EXPECT_EQ(r->relay, "relay-a.example:7842");
  EXPECT_EQ(r->token, "tok");
  EXPECT_FALSE(relay_wire::read_register(msg, now + 10 * 60'000, here));  // replayed much later

  // Replayed at another relay: refused as it stands, and with its address rewritten the
  // signature no longer holds.
  const std::vector<std::string> elsewhere{"relay-c.example:7842"};
  auto other = relay_wire::read_register(msg, now, elsewhere);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, relay_wire::kForAnotherRelay);
  auto moved = msg;
  const std::size_t address_at = relay_wire::kHeaderSize + 40 + 1;
  // Guards the offset computed above: index 6 of "relay-a.example:7842" is the 'a'. If the layout
  // changes, the test stops here instead of altering some other byte.
  ASSERT_EQ(moved[address_at + 6], 'a');
  // The address now reads "relay-c.example:7842", which `elsewhere` accepts, so only the signature
  // is left to refuse the message.
  moved[address_at + 6] = 'c';
  auto rewritten = relay_wire::read_register(moved, now, elsewhere);
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().message, "a register message with a bad signature");

  auto forged = msg;
  // The address is 20 characters long, at offsets 0 to 19, so offset 20 is the first byte after
  // it.
  forged[address_at + 20] ^= 1;  // signature byte
  EXPECT_FALSE(relay_wire::read_register(forged, now, here));
  // The first cut drops only the last byte; the second leaves a message that ends just before the
  // address.
  for (std::size_t cut : {std::size_t{1}, msg.size() - address_at}) {
    auto truncated = msg;
    truncated.resize(msg.size() - cut);
    EXPECT_FALSE(relay_wire::read_register(truncated, now, here)) << cut;
  }
}

TEST(RelayWire, AddressesAreHostAndPortInOneForm) {
  // The host is lowercased, a missing port becomes 7842, the scheme and token are dropped, and an
  // IPv6 host keeps its brackets.
  const std::pair<std::string, std::string> cases[] = {
      {"https://Relay.Example", "relay.example:7842"},
      {"http://relay.example:9000?token=x", "relay.example:9000"},
      {"https://[::1]:443", "[::1]:443"},
      {"https://10.0.0.1:7842", "10.0.0.1:7842"},
  };
  for (const auto& [text, address] : cases) {
    auto relay = parse_relay_address(text);
    ASSERT_TRUE(relay) << text;
    EXPECT_EQ(relay->address(), address) << text;
  }
}

// The protocol names are what peers offer in the handshake: renaming code must not rename them.
TEST(PeerProtocols, NamesArePeersOwn) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {kAlpnTensor, "tavrin/tensor/1"}, {kAlpnProbe, "tavrin/probe/1"},
      {kAlpnJoin, "tavrin/join/1"},     {kAlpnDoor, "tavrin/door/1"},
      {kAlpnAsk, "tavrin/ask/1"},       {kAlpnRaft, "tavrin/raft/1"},
      {kAlpnPerson, "tavrin/person/1"}, {kAlpnUpdate, "tavrin/update/1"},
  };
  // Both sides are string views, so the characters are compared, not the pointers.
  for (const auto& [constant, text] : names) EXPECT_EQ(constant, text);
}

}  // namespace
}  // namespace tavrin::network
