/*
 * Pins the Protobuf encoding of the generated messages byte by byte, and the rules for reading it
 * back: defaults, presence, merging, unknown fields, limits and errors. Tables pair a small
 * message or a hex input with the expected bytes, value or error text. Helpers strip the spaces
 * that group the hex by field and run encoding and decoding as a round trip. Later tests cover the
 * debug text, which has to hide secrets, and the names of enumeration values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "tavrin/common/encoding.hpp"
#include "tavrin/protocol/device_json.hpp"
#include "tavrin/v1/messages.hpp"

using namespace tavrin::v1;
using tavrin::Bytes;

namespace {

// Bad hex in a table marks the test as failed and yields an empty result, so the remaining cases
// still run.
Bytes unhex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact += c;
  }
  auto b = tavrin::from_hex(compact);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

std::string hex(const Bytes& b) { return tavrin::to_hex(b); }

// Expected bytes are written with spaces between fields; removing them lets them be compared with
// plain hex output.
std::string compact(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// Encodes, checks encoded_length, and re-encodes the decoded value: the bytes must survive.
template <class M>
std::string round_trip(const M& m) {
  const Bytes bytes = m.encode_to_bytes();
  // The computed length has to match the bytes really written, since a nested message's length
  // goes in front of its content.
  EXPECT_EQ(bytes.size(), m.encoded_length());
  auto back = M::decode(bytes);
  // An expectation, not an assertion: gtest's fatal assertions return without a value and so
  // cannot be used in a function that returns a string.
  EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().message());
  if (back) {
    // Compares bytes, not values, because a message holding NaN would not equal its own copy.
    EXPECT_EQ(hex(back->encode_to_bytes()), hex(bytes)) << M::kName;
  }
  return hex(bytes);
}

NodeId node(std::uint8_t fill) { return NodeId{Bytes(32, fill)}; }

// Encoding is kept in a callable so it runs inside the test's loop, where a failure can be
// reported with the case's name.
struct EncodeCase {
  const char* what;
  std::function<std::string()> encode;
  const char* bytes;
};

}  // namespace

TEST(Messages, EncodeByteExamples) {
  // Declared before the table because some cases capture it by reference and run in the loop at
  // the end.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A key is the tag shifted left by three plus the wire type: 0x25 is 37, so tag 4 and wire type
  // 5, a four-byte float. Negative numbers and enumeration values are sign-extended to 64 bits,
  // and 64 bits at seven per byte take ten bytes, hence nine ff and a final 01. Packed lists have
  // one key and one length: 2a 02 00 28 holds 0 and 40.
  const std::vector<EncodeCase> cases = {
      {"ask request with only a prompt", [] { return round_trip(AskRequest{.prompt = "hi"}); },
       "0a026869"},
      {"defaults and -0.0 are not written",
       [] {
         // Negative zero compares equal to zero and so counts as the default, unlike NaN in the
         // next case.
         return round_trip(
             AskRequest{.max_tokens = 0, .temperature = -0.0f, .api_key = "", .reserve = false});
       },
       ""},
      {"NaN temperature is written", [&] { return round_trip(AskRequest{.temperature = nan}); },
       "250000c07f"},
      {"stop list with an empty string", [] { return round_trip(AskRequest{.stop = {"", "a"}}); },
       "4a00 4a0161"},
      {"queued step with an empty message",
       [] {
         // Key 0x22 with length 0: the inner message has nothing to write, but the key must be
         // there to say which step is set.
         AskResponse r;
         r.set_queued(AskQueued{.ahead = 0});
         return round_trip(r);
       },
       "2200"},
      {"empty piece step is written",
       [] {
         // An empty string is left out as a plain field, yet written as a oneof member, since its
         // presence carries meaning.
         AskResponse r;
         r.set_piece("");
         return round_trip(r);
       },
       "0a00"},
      {"response without a step", [] { return round_trip(AskResponse{}); }, ""},
      {"default receipt", [] { return round_trip(WorkReceipt{}); }, ""},
      {"window bounds are packed", [] { return round_trip(WorkReceipt{.window_bounds = {0, 40}}); },
       "2a020028"},
      {"ledger entry without standby",
       [] {
         // The outer length 3 covers the receipt's own key, length and single byte; the empty
         // signature adds nothing.
         return round_trip(
             LedgerEntry{.receipts = {SignedReceipt{.receipt = {1}, .signature = {}}}});
       },
       "0a03 0a0101"},
      {"empty ledger batch", [] { return round_trip(LedgerBatch{}); }, ""},
      {"default plan", [] { return round_trip(PlacementPlan{}); }, ""},
      {"standby_waits true", [] { return round_trip(PlacementPlan{.standby_waits = true}); },
       "7001"},
      {"NaN estimate", [&] { return round_trip(PlacementPlan{.estimated_ms_per_token = nan}); },
       "4d0000c07f"},
      {"negative zero estimate",
       [] { return round_trip(PlacementPlan{.estimated_ms_per_token = -0.0f}); }, ""},
      {"present empty model", [] { return round_trip(PlacementPlan{.model = ModelRef{}}); },
       "1200"},
      {"backend -1 takes ten bytes",
       [] { return round_trip(Stage{.backend = static_cast<Backend>(-1)}); },
       "20 ffffffffffffffffff01"},
      {"budget gpu_share 0.5", [] { return round_trip(Budget{.gpu_share = 0.5f}); }, "1d0000003f"},
      {"budget paused", [] { return round_trip(Budget{.paused = true, .keep_gpu = false}); },
       "2801"},
      {"device info two-byte keys",
       [] {
         // Tags from 16 up no longer fit a one-byte key. Tag 16 with wire type 2 is 130, written
         // as 82 01; tags 17, 18 and 19 give 8a 01, 90 01 and 9a 01.
         return round_trip(DeviceInfo{.app_version = "a",
                                      .updating_to = "b",
                                      .updating_since_unix_ms = 1,
                                      .office_certificate = "c"});
       },
       "820101 61 8a0101 62 900101 9a0101 63"},
      {"empty node id inside its parent", [] { return round_trip(ProofStage{.node = NodeId{}}); },
       "0a00"},
      {"telemetry NaN load and present empty power",
       [&] { return round_trip(Telemetry{.cpu_load = nan, .power = PowerState{}}); },
       "1d0000c07f 3a00"},
      {"telemetry thermal -1",
       [] { return round_trip(Telemetry{.thermal = static_cast<ThermalState>(-1)}); },
       "30 ffffffffffffffffff01"},
      {"telemetry two-byte keys",
       [] {
         // Three of these are present but empty messages, each written as a two-byte key and a
         // zero length; the free disk space is a plain varint.
         return round_trip(Telemetry{
             .fault = PlanFault{}, .probe = LayerProbe{}, .disk_free_bytes = 1, .gpu = GpuUse{}});
       },
       "820100 8a0100 900101 9a0100"},
      {"three links, one default",
       [] {
         // The middle link is all defaults and is still written as 42 00, otherwise the list would
         // come back with two entries.
         return round_trip(Telemetry{
             .links = {LinkSample{.rtt_ms = 1}, LinkSample{}, LinkSample{.kind = LINK_KIND_WIFI}}});
       },
       "4205 1d0000803f 4200 42021001"},
      {"gossip leave",
       [] {
         // A leave notice has no fields, so key 1a and length 0 are the whole message.
         GossipPayload g;
         g.set_leave();
         return round_trip(g);
       },
       "1a00"},
      {"gossip without a kind", [] { return round_trip(GossipPayload{}); }, ""},
      {"leave notice", [] { return round_trip(LeaveNotice{}); }, ""},
      {"refusal writes no accepted field",
       [] { return round_trip(JoinResponse{.accepted = false, .reason = "no"}); }, "12026e6f"},
      {"relay urls with an empty one",
       [] { return round_trip(ClusterTicket{.relay_urls = {"", "a"}}); }, "1a00 1a0161"},
      {"map entry of empty key and zero value",
       [] { return round_trip(ClusterSnapshot{.policy_departments = {{"", 0}}}); }, "ba0100"},
      {"map entry without its zero value",
       [] { return round_trip(SetPolicyRequest{.departments = {{"a", 500}, {"b", 0}}}); },
       "1a06 0a0161 10f403 1a03 0a0162"},
      {"negative tokens_left", [] { return round_trip(Person{.tokens_left = -1}); },
       "28 ffffffffffffffffff01"},
      {"joined step with empty text",
       [] {
         // Here the oneof member is a text; setting it to an empty one still selects the joined
         // step.
         JoinClusterResponse r;
         r.set_joined("");
         return round_trip(r);
       },
       "1200"},
      {"progress step default",
       [] {
         // Calling the setter without a value selects a default message, which is written as an
         // empty one.
         PullModelResponse r;
         r.set_progress();
         return round_trip(r);
       },
       "0a00"},
      {"zero and negative zero floats",
       [] { return round_trip(CatalogModel{.total_params_b = 0.0f, .active_params_b = -0.0f}); },
       ""},
      {"model info not complete",
       [] {
         // The false flag leaves no trace in the bytes, so a reader sees "not complete" and "not
         // given" alike.
         return round_trip(ModelInfo{
             .name = "m", .blake3 = "b", .file_bytes = 1, .layer_count = 2, .complete = false});
       },
       "0a016d 120162 1801 2002"},
      {"ticket request ttl 0", [] { return round_trip(CreateTicketRequest{.ttl_seconds = 0}); },
       ""},
      {"ends_unix_ms -1", [] { return round_trip(CreateKeyRequest{.ends_unix_ms = -1}); },
       "40 ffffffffffffffffff01"},
  };
  // Comparing hex texts makes a mismatch readable as bytes, and the name tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(c.encode(), compact(c.bytes)) << c.what;
}

// Unlike the byte tables, this compares whole values, which works because no float in them is NaN.
// It catches a field that is written under one tag and read under another.
TEST(Messages, EveryFieldSurvivesARoundTrip) {
  // A plan carried inside another plan's backup, so the recursive message type is covered as well.
  PlacementPlan inner{.version = 3,
                      .stages = {Stage{.node = node(2), .layer_begin = 5, .layer_end = 9}}};
  // The values are chosen to be telling: disk_bytes is 2^40 and needs more than 32 bits, and the
  // second stage leaves several fields at their defaults.
  PlacementPlan plan{
      .version = 7,
      .model = ModelRef{.name = "qwen",
                        .quantization = "q",
                        .blake3 = Bytes(32, 0xAB),
                        .layer_count = 40,
                        .hidden_dim = 4096},
      .mode = PLAN_MODE_EVERY_DEVICE,
      .stages = {Stage{.node = node(1),
                       .layer_begin = 0,
                       .layer_end = 20,
                       .backend = BACKEND_VULKAN,
                       .quantization = "x",
                       .gpu = 1,
                       .gpu_layers = 10,
                       .disk_bytes = 1ull << 40},
                 Stage{.node = node(2), .layer_begin = 20, .layer_end = 41}},
      .replicas = {Replica{
          .node = node(3), .layer_begin = 0, .layer_end = 20, .gpu = 2, .gpu_layers = 3}},
      .source = node(1),
      .context = 8192,
      .backups = {BackupPlan{.gone = node(2), .plan = inner}},
      .estimated_ms_per_token = 12.5f,
      .kv_cache = "q8_0",
      .edge = 0,
      .ring = 2,
      .conversations = 4,
      .standby_waits = true,
  };
  const Bytes bytes = plan.encode_to_bytes();
  auto back = PlacementPlan::decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, plan);

  // Nests the plan once more and adds two maps, whose entries travel as small messages of key and
  // value.
  ClusterSnapshot snap{
      .id = ClusterId{Bytes(32, 9)},
      .name = "home",
      .devices = {DeviceInfo{
          .id = node(1),
          .name = "pc",
          .platform = PLATFORM_LINUX,
          .accelerators = {Accelerator{.backend = BACKEND_CUDA, .memory_bytes = 8}},
          .budget = Budget{.hours = {HoursWindow{1320, 360, 1}}}}},
      .plans = {plan},
      .policy_departments = {{"a", 1}, {"b", 2}},
      .office_certificates = {{"00ff", "pem"}}};
  auto snap_back = ClusterSnapshot::decode(snap.encode_to_bytes());
  ASSERT_TRUE(snap_back.has_value());
  EXPECT_EQ(*snap_back, snap);
}

// Inputs are written by hand because the encoder would not produce most of them: split messages,
// repeated scalars, unknown fields and overlong varints.
TEST(Messages, DecodeRules) {
  // Packed numerics read in both forms; the unpacked form equals the packed one.
  auto r = WorkReceipt::decode(unhex("28002828"));
  ASSERT_TRUE(r.has_value());
  // Key 28 is tag 5 as a single varint and appears twice, giving 0 and 0x28 = 40, the same list
  // that the encoder packs behind key 2a.
  EXPECT_EQ(r->window_bounds, (std::vector<std::uint32_t>{0, 40}));

  // Two step fields: the last one wins; an unknown tag leaves no step.
  auto a = AskResponse::decode(unhex("0a0161 2200"));
  ASSERT_TRUE(a.has_value());
  // Field 1, the piece, is read first and then dropped when field 4, the queued step, arrives.
  EXPECT_TRUE(a->has_queued());
  auto unknown = AskResponse::decode(unhex("3801"));
  ASSERT_TRUE(unknown.has_value());
  // Index 0 is the state with no step. The unknown field is not kept either, so encoding the
  // result gives no bytes.
  EXPECT_EQ(unknown->step.index(), 0u);
  EXPECT_EQ(unknown->encoded_length(), 0u);

  // A second Done merges into the first, field by field.
  auto d = AskResponse::decode(unhex("12020801 12021002"));
  ASSERT_TRUE(d.has_value());
  ASSERT_NE(d->done(), nullptr);
  // The first part carries only prompt_tokens and the second only generated_tokens; if the second
  // replaced the first, this count would be 0.
  EXPECT_EQ(d->done()->prompt_tokens, 1u);
  EXPECT_EQ(d->done()->generated_tokens, 2u);

  // Gossip: a different kind replaces, the same kind merges (lists appended).
  auto g = GossipPayload::decode(unhex("0a00 2200"));
  ASSERT_TRUE(g.has_value());
  // Telemetry under tag 1 comes first and a member under tag 4 second, so the later kind is the
  // one left.
  EXPECT_TRUE(g->has_member());
  auto t = GossipPayload::decode(unhex("0a02 4200 0a04 42021001"));
  ASSERT_TRUE(t.has_value());
  ASSERT_NE(t->telemetry(), nullptr);
  // The first part holds one empty link and the second a Wi-Fi link. Merging appends, so the order
  // of arrival is kept.
  ASSERT_EQ(t->telemetry()->links.size(), 2u);
  EXPECT_EQ(t->telemetry()->links[1].kind, LINK_KIND_WIFI);
  auto dev = GossipPayload::decode(unhex("4a00 1200"));
  ASSERT_TRUE(dev.has_value());
  EXPECT_TRUE(dev->has_device());

  // Two members of one type under different tags stay apart.
  auto w = WatchClusterResponse::decode(unhex("1a00"));
  ASSERT_TRUE(w.has_value());
  // Both members carry a node id, so the tag alone has to decide which of them is set.
  EXPECT_TRUE(w->has_device_left());
  EXPECT_FALSE(w->has_device_removed());

  // A uint32 keeps the low 32 bits of a wider varint; redundant continuation bytes are fine.
  auto s = StageLoad::decode(unhex("10 8180808010"));
  ASSERT_TRUE(s.has_value());
  // The varint is 1 + (0x10 << 28) = 2^32 + 1, and its low 32 bits are 1.
  EXPECT_EQ(s->layer_begin, 1u);
  auto redundant = AskQueued::decode(unhex("08 85808080808080808000"));
  ASSERT_TRUE(redundant.has_value());
  // Ten bytes in all: 5, then eight empty groups, then a zero. That is the longest form allowed,
  // and the tenth byte stays within its limit.
  EXPECT_EQ(redundant->ahead, 5u);

  // Enumeration values outside the table survive; a scalar read twice keeps the last value.
  auto th = Telemetry::decode(unhex("3007 3009"));
  ASSERT_TRUE(th.has_value());
  EXPECT_EQ(th->thermal, 9);
  // Only the last value is written back, although the input held the field twice.
  EXPECT_EQ(hex(th->encode_to_bytes()), "3009");

  // Unknown fields of every wire type, a group included, are dropped.
  auto u = Telemetry::decode(
      unhex("c801 05 cd01 01020304 c901 0102030405060708 ca01 02 aaaa cb01 0801 cc01 1001"));
  // The six keys c8 01 to cc 01 differ in their wire type and share tag 25, which this message
  // does not know.
  ASSERT_TRUE(u.has_value()) << u.error().message();
  // Only field 2 after the group is left, which shows that skipping stopped at exactly the right
  // byte.
  EXPECT_EQ(hex(u->encode_to_bytes()), "1001");

  // A map entry replaces the value of an equal key; a missing key or value reads as default.
  auto m = SetPolicyRequest::decode(unhex("1a05 0a0161 1001 1a05 0a0161 1002 1a02 1007"));
  ASSERT_TRUE(m.has_value());
  // The first two entries share the key "a", so 2 replaces 1. The third has no key field and lands
  // under the empty string with value 7.
  EXPECT_EQ(m->departments, (std::map<std::string, std::uint64_t>{{"", 7}, {"a", 2}}));

  // A present empty message stays present; an absent one stays absent.
  auto p = Telemetry::decode(unhex("3a00"));
  ASSERT_TRUE(p.has_value());
  // Field 7 arrives with length 0. Presence is kept apart from content, so an empty power state
  // differs from none.
  EXPECT_TRUE(p->power.has_value());
  EXPECT_FALSE(p->fetching.has_value());

  // Messages without fields accept any well-formed input.
  EXPECT_TRUE(GetClusterRequest::decode(unhex("0801 1203616263 1d00000000")).has_value());
  // Bytes fields take any bytes.
  EXPECT_TRUE(HeldModel::decode(unhex("0a02ffff")).has_value());
}

TEST(Messages, MergeFromAndClear) {
  AskRequest q{.prompt = "a", .stop = {"x"}};
  // Merging adds to what is there: "y" is appended to the stop list and max_tokens is set, while
  // the prompt stays.
  ASSERT_TRUE(q.merge_from(unhex("4a0179 1001")).has_value());
  EXPECT_EQ(q.stop, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(q.max_tokens, 1u);
  const AskRequest before = q;
  // The first field is well formed and the second is a string holding the byte ff, which is not
  // UTF-8, so the fault comes after part of the input was read.
  EXPECT_FALSE(q.merge_from(unhex("1001 0a01ff")).has_value());
  EXPECT_EQ(q, before);  // a failed merge changes nothing
  q.clear();
  EXPECT_EQ(q, AskRequest{});
  Bytes out{0xEE};
  AskRequest{.prompt = "hi"}.encode(out);
  // The byte ee that was in the buffer stays in front, so callers can encode several messages into
  // one buffer.
  EXPECT_EQ(hex(out), "ee0a026869");  // encode appends
  GossipPayload g;
  g.set_leave();
  g.clear();
  EXPECT_EQ(g.kind.index(), 0u);
}

namespace {

// n levels of PlacementPlan -> BackupPlan -> PlacementPlan ... below a top-level PlacementPlan.
Bytes nested_plans(int levels) {
  Bytes inner;
  // Builds from the innermost level outwards, wrapping the previous result in a key and a length.
  // Level 1 comes last and is a backup inside the top-level plan; nested_plans(1) gives 42 00.
  for (int level = levels; level >= 1; --level) {
    // Odd levels are BackupPlans (field 8 of a plan), even levels plans (field 2 of a backup).
    const std::uint8_t key = (level % 2 == 1) ? 0x42 : 0x12;
    Bytes outer{key};
    std::size_t n = inner.size();
    // Writes the length as a varint, lowest seven bits first: 200 gives c8 01. It is needed once
    // the content reaches 128 bytes, which 64 levels of two bytes do.
    while (n >= 0x80) {
      outer.push_back(static_cast<std::uint8_t>(n | 0x80));
      n >>= 7;
    }
    outer.push_back(static_cast<std::uint8_t>(n));
    outer.insert(outer.end(), inner.begin(), inner.end());
    inner = std::move(outer);
  }
  return inner;
}

// The callable returns the error's text, which lets one table hold cases for different message
// types.
struct ErrorCase {
  const char* what;
  std::function<std::string()> decode;
  const char* text;
};

template <class M>
std::function<std::string()> fails(std::string bytes) {
  // Captures the hex by value, since the returned function runs long after the parameter is gone.
  return [bytes] {
    auto r = M::decode(unhex(bytes));
    // A marker text in place of an assertion: input that decodes unexpectedly shows up as a
    // mismatch against the expected message.
    if (r) return std::string("(decoded)");
    return r.error().message();
  };
}

}  // namespace

TEST(Messages, DecodeErrorsNameTheirPath) {
  const std::string prefix = "failed to decode Protobuf message: ";
  // The path runs from the inner field outwards. Faults in a key have no field to name, so at the
  // top level the text stands alone. In "1201 089601" the message claims one byte but its varint
  // needs two more, which is reported against the outer field. The surrogate ed a0 80 would be
  // U+D800, which UTF-8 does not allow. Key 7b opens a group with tag 15, and 84 01 closes one
  // with tag 16.
  const std::vector<ErrorCase> cases = {
      {"float cut short inside a oneof", fails<AskResponse>("1202 1d00"),
       "AskDone.ttft_ms: AskResponse.step: buffer underflow"},
      {"varint cut short", fails<AskRequest>("1080"), "AskRequest.max_tokens: invalid varint"},
      {"key cut short", fails<AskRequest>("80"), "invalid varint"},
      {"varint longer than 10 bytes", fails<AskRequest>("10 8080808080808080808001"),
       "AskRequest.max_tokens: invalid varint"},
      {"varint above 64 bits", fails<AskRequest>("10 ffffffffffffffffff02"),
       "AskRequest.max_tokens: invalid varint"},
      {"key above 32 bits", fails<AskRequest>("8080808010"), "invalid key value: 4294967296"},
      {"wire type 6", fails<AskRequest>("0e"), "invalid wire type value: 6"},
      {"wire type 7", fails<AskRequest>("0f"), "invalid wire type value: 7"},
      {"tag 0", fails<AskRequest>("0200"), "invalid tag value: 0"},
      {"known field, wrong wire type", fails<AskRequest>("2000"),
       "AskRequest.temperature: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"string sent as fixed64", fails<AskRequest>("09 0000000000000000"),
       "AskRequest.prompt: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {"packed list as fixed32", fails<WorkReceipt>("2d00000000"),
       "WorkReceipt.window_bounds: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"known field as end group", fails<AskRequest>("0c"),
       "AskRequest.prompt: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"length past the end", fails<AskRequest>("0a0561"), "AskRequest.prompt: buffer underflow"},
      {"unknown fixed64 past the end", fails<AskRequest>("51 0000"), "buffer underflow"},
      {"nested message past its length", fails<AskResponse>("1201 089601"),
       "AskResponse.step: delimited length exceeded"},
      {"packed list past its length", fails<WorkReceipt>("2a01 9601"),
       "WorkReceipt.window_bounds: delimited length exceeded"},
      {"stray end group", fails<AskRequest>("7c"), "unexpected end group tag"},
      {"group closed by another tag", fails<AskRequest>("7b 8401"), "unexpected end group tag"},
      {"string not UTF-8", fails<AskRequest>("0a01ff"),
       "AskRequest.prompt: invalid string value: data is not UTF-8 encoded"},
      {"surrogate is not UTF-8", fails<ChatMessage>("1203eda080"),
       "ChatMessage.content: invalid string value: data is not UTF-8 encoded"},
      {"not UTF-8 two levels down", fails<ClusterSnapshot>("9a0103 1a01ff"),
       "TokenRequest.reason: ClusterSnapshot.requests: invalid string value: data is not UTF-8 "
       "encoded"},
      {"model name in a fetch", fails<Telemetry>("5a03 0a01c0"),
       "ModelFetch.model: Telemetry.fetching: invalid string value: data is not UTF-8 encoded"},
      {"relay url not UTF-8", fails<ClusterTicket>("1a0180"),
       "ClusterTicket.relay_urls: invalid string value: data is not UTF-8 encoded"},
      {"map value of the wrong wire type", fails<SetPolicyRequest>("1a02 1500"),
       "SetPolicyRequest.departments: invalid wire type: ThirtyTwoBit (expected Varint)"},
  };
  // The common prefix is added here, so the table holds just the part that differs.
  for (const auto& c : cases) EXPECT_EQ(c.decode(), prefix + c.text) << c.what;
}

// A hundred levels below the top are accepted and one more is refused, both for known nested
// messages and for unknown groups.
TEST(Messages, NestingLimit) {
  EXPECT_TRUE(PlacementPlan::decode(nested_plans(100)).has_value());
  auto deep = PlacementPlan::decode(nested_plans(101));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().description, "recursion limit reached");
  // Asserted because the next check takes the last element. Each of the 101 levels adds one entry
  // as the error travels outwards, so the outermost comes last.
  ASSERT_EQ(deep.error().stack.size(), 101u);
  using Level = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(deep.error().stack.back(), Level("PlacementPlan", "backups"));

  // Skipped groups count toward the same limit.
  auto groups = [](int n) {
    Bytes b;
    // All the start keys come first, so the groups nest inside one another instead of standing
    // side by side.
    for (int i = 0; i < n; ++i) b.push_back(0x7B);  // start group, tag 15
    for (int i = 0; i < n; ++i) b.push_back(0x7C);  // end group, tag 15
    return b;
  };
  EXPECT_TRUE(AskRequest::decode(groups(100)).has_value());
  auto too_deep = AskRequest::decode(groups(101));
  ASSERT_FALSE(too_deep.has_value());
  // No path is given here, since an unknown group belongs to no named field.
  EXPECT_EQ(too_deep.error().message(),
            "failed to decode Protobuf message: recursion limit reached");
}

// The debug text uses field names as in the proto file, None for an absent message and short names
// for enumeration values.
TEST(Messages, DebugText) {
  // Mode 7 has no name in the enumeration, so it is expected as a bare number, while the known
  // backend prints as Vulkan.
  PlacementPlan plan{.mode = static_cast<PlanMode>(7),
                     .stages = {Stage{.backend = BACKEND_VULKAN}}};
  const std::string text = plan.debug_text();
  EXPECT_NE(
      text.find("PlacementPlan { version: 0, model: None, mode: 7, stages: [Stage { node: None"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("backend: Vulkan"), std::string::npos) << text;
  EXPECT_EQ(PlacementPlan{.mode = PLAN_MODE_EVERY_DEVICE}.debug_text().find("mode: EveryDevice") !=
                std::string::npos,
            true);
  // A whole message in one text: unlike the JSON form, defaults are printed too.
  EXPECT_EQ(LinkSample{.kind = LINK_KIND_WIFI}.debug_text(),
            "LinkSample { peer: None, kind: Wifi, rtt_ms: 0, bandwidth_mbps: 0 }");
  EXPECT_NE(Telemetry{.thermal = THERMAL_STATE_SERIOUS}.debug_text().find("thermal: Serious"),
            std::string::npos);
  EXPECT_EQ(LeaveNotice{}.debug_text(), "LeaveNotice {}");
  GossipPayload g;
  g.set_leave();
  // A oneof prints the name of the set member around its value, even when that value has no
  // fields.
  EXPECT_EQ(g.debug_text(), "GossipPayload { kind: Leave(LeaveNotice {}) }");
  WatchClusterResponse w;
  // Bytes print as hex behind 0x, so the single byte ab becomes 0xab.
  w.set_device_removed(NodeId{Bytes{0xAB}});
  EXPECT_EQ(w.debug_text(),
            "WatchClusterResponse { event: DeviceRemoved(NodeId { ed25519_public_key: 0xab }) }");
  const ChatMessage chat{.role = "u", .content = "a\"b\n"};
  // Quotes and line breaks are escaped, which keeps the debug text on one line.
  EXPECT_EQ(chat.debug_text(), "ChatMessage { role: \"u\", content: \"a\\\"b\\n\" }");
}

TEST(Messages, DebugTextHidesSecrets) {
  // The secret must be missing from the text and the shown part present; checking absence alone
  // would also pass if the field were not printed at all.
  struct Case {
    std::string text;
    std::string secret;
    std::string shown;
  };
  // For fields of bytes the secret is given in the hex form it would have had in print, such as
  // 5a5a. A relay URL stays readable apart from the token's value, and the parameter after it,
  // x=1, is kept.
  const std::vector<Case> cases = {
      {AskRequest{.prompt = "p", .api_key = "sk-live-123"}.debug_text(), "sk-live-123",
       "api_key: <redacted, 11 bytes>"},
      {ClusterTicket{.relay_urls = {"https://relay.example:443?token=s3cr3t&x=1"},
                     .one_time_secret = Bytes(16, 0x5A)}
           .debug_text(),
       "s3cr3t", "\"https://relay.example:443?token=<redacted>&x=1\""},
      {ClusterTicket{.one_time_secret = Bytes(16, 0x5A)}.debug_text(), "5a5a",
       "one_time_secret: <redacted, 16 bytes>"},
      {JoinRequest{.secret_proof = Bytes(32, 0x77)}.debug_text(), "7777",
       "secret_proof: <redacted, 32 bytes>"},
      {JoinResponse{.membership_token = Bytes{0x61, 0x62}}.debug_text(), "0x6162",
       "<redacted, 2 bytes>"},
      {Member{.membership_token = Bytes{0x61, 0x62}}.debug_text(), "0x6162", "<redacted, 2 bytes>"},
      {SaveRecoveryRequest{.password = "hunter2"}.debug_text(), "hunter2",
       "password: <redacted, 7 bytes>"},
      {CreateKeyResponse{.id = "k1", .key = "tvk_abc"}.debug_text(), "tvk_abc",
       "key: <redacted, 7 bytes>"},
      {JoinPoolRequest{.token = Bytes{1, 2, 3}}.debug_text(), "0x010203",
       "token: <redacted, 3 bytes>"},
      {DeviceInfo{.relay_url = "https://r:1/?token=abc"}.debug_text(), "abc",
       "relay_url: \"https://r:1/?token=<redacted>\""},
      {JoinClusterRequest{.ticket = "TAVRIN:ABC"}.debug_text(), "TAVRIN",
       "ticket: <redacted, 10 bytes>"},
      {CreateTicketResponse{.qr_payload = "TAVRIN:ABC"}.debug_text(), "TAVRIN",
       "qr_payload: <redacted, 10 bytes>"},
  };
  for (const auto& c : cases) {
    // Prints the whole debug text on failure, which here contains just made-up secrets.
    EXPECT_EQ(c.text.find(c.secret), std::string::npos) << c.text;
    EXPECT_NE(c.text.find(c.shown), std::string::npos) << c.text;
  }
  // An empty secret shows as empty.
  EXPECT_NE(AskRequest{}.debug_text().find("api_key: \"\""), std::string::npos);
}

TEST(Messages, EnumerationNames) {
  EXPECT_EQ(value_by_name<Backend>("BACKEND_VULKAN"), BACKEND_VULKAN);
  EXPECT_EQ(value_by_name<Platform>("PLATFORM_IOS"), PLATFORM_IOS);
  // Lookup needs the exact full name: other case, a trailing space, a missing prefix and an empty
  // text are all refused.
  for (std::string_view bad : {"backend_vulkan", "BACKEND_VULKAN ", "VULKAN", ""}) {
    EXPECT_FALSE(value_by_name<Backend>(bad).has_value()) << bad;
  }
  // The values 0 to 13 have no gaps, and each must lead to its name and back.
  for (int v = 0; v <= 13; ++v) {
    const auto b = static_cast<Backend>(v);
    EXPECT_EQ(value_by_name<Backend>(value_name(b)), b);
  }
  for (int v = 0; v <= 6; ++v) {
    const auto p = static_cast<Platform>(v);
    EXPECT_EQ(value_by_name<Platform>(value_name(p)), p);
  }
  // An unknown number has an empty name in one function and the UNSPECIFIED name in the other, so
  // a caller that has to tell them apart needs the first.
  EXPECT_EQ(value_name(static_cast<Platform>(9)), "");
  EXPECT_EQ(printed_name(static_cast<Platform>(9)), "PLATFORM_UNSPECIFIED");
  EXPECT_EQ(printed_name(static_cast<Backend>(14)), "BACKEND_UNSPECIFIED");
  EXPECT_EQ(printed_name(BACKEND_SGLANG), "BACKEND_SGLANG");
  // The brief JSON form takes the printed name, so backend 99 appears as BACKEND_UNSPECIFIED and
  // its number is not kept.
  EXPECT_EQ(tavrin::protocol::accelerator_brief_json(
                Accelerator{.backend = static_cast<Backend>(99), .name = "gpu", .memory_bytes = 8})
                .dump(),
            R"({"backend":"BACKEND_UNSPECIFIED","memory_bytes":8,"name":"gpu"})");
  // Short names drop the enumeration's prefix and keep one capital: LINK_KIND_WEBRTC becomes
  // Webrtc. These are the forms seen in the debug text.
  EXPECT_EQ(short_name(BACKEND_OPENCL), "Opencl");
  EXPECT_EQ(short_name(BACKEND_SGLANG), "Sglang");
  EXPECT_EQ(short_name(PLAN_MODE_UNSPECIFIED), "Unspecified");
  EXPECT_EQ(short_name(THERMAL_STATE_CRITICAL), "Critical");
  EXPECT_EQ(short_name(LINK_KIND_WEBRTC), "Webrtc");
}
