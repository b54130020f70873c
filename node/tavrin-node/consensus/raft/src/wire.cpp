// The records of the Raft core as tables of the strict JSON layer.
#include "tavrin/consensus/raft/wire.hpp"

#include "tavrin/common/json_record.hpp"

#include "kinds_texts.hpp"

namespace tavrin::consensus::raft {

namespace {

using json::field;
using json::record;

constexpr auto kLeaderId =
    record("struct LeaderId", field<&LeaderId::term>("term"), field<&LeaderId::node_id>("node_id"));
// Nested records follow the nesting of the tables: LogId{{1, 2}, 3} is written as
// {"leader_id":{"term":1,"node_id":2},"index":3}. The quoted field names are the wire format, so
// renaming a C++ member must leave them as they are.
constexpr auto kLogId =
    record("struct LogId", field<&LogId::leader_id>("leader_id"), field<&LogId::index>("index"));
constexpr auto kVote = record("struct Vote", field<&Vote::leader_id>("leader_id"),
                              field<&Vote::committed>("committed"));
// The record name differs from the C++ type here, and again for LoggedMembership below; the two
// are not meant to follow each other.
constexpr auto kNodeAddr = record("struct BasicNode", field<&NodeAddr::addr>("addr"));
constexpr auto kMembership = record("struct Membership", field<&Membership::configs>("configs"),
                                    field<&Membership::nodes>("nodes"));
constexpr auto kLoggedMembership =
    record("struct StoredMembership", field<&LoggedMembership::log_id>("log_id"),
           field<&LoggedMembership::membership>("membership"));
constexpr auto kEntry =
    record("struct Entry", field<&Entry::log_id>("log_id"), field<&Entry::payload>("payload"));
constexpr auto kSnapshotMeta =
    record("struct SnapshotMeta", field<&SnapshotMeta::last_log_id>("last_log_id"),
           field<&SnapshotMeta::last_membership>("last_membership"),
           field<&SnapshotMeta::snapshot_id>("snapshot_id"));
constexpr auto kAppendEntriesRequest =
    record("struct AppendEntriesRequest", field<&AppendEntriesRequest::vote>("vote"),
           field<&AppendEntriesRequest::prev_log_id>("prev_log_id"),
           field<&AppendEntriesRequest::entries>("entries"),
           field<&AppendEntriesRequest::leader_commit>("leader_commit"));
// A vote request is written without its pre-vote flag unless the flag is set, so that a real vote
// request reads the same as before the flag existed; a request without it is a real one.
constexpr auto kVoteRequest =
    record("struct VoteRequest", field<&VoteRequest::vote>("vote"),
           field<&VoteRequest::last_log_id>("last_log_id"),
           field<&VoteRequest::pre_vote>("pre_vote", json::Need::Default));
// Used for writing alone, when pre_vote is false. It has to list the same fields as kVoteRequest
// apart from the flag: a field added to that table and not to this one would drop out of real vote
// requests.
constexpr auto kRealVoteRequest = record("struct VoteRequest", field<&VoteRequest::vote>("vote"),
                                         field<&VoteRequest::last_log_id>("last_log_id"));
constexpr auto kVoteResponse = record("struct VoteResponse", field<&VoteResponse::vote>("vote"),
                                      field<&VoteResponse::vote_granted>("vote_granted"),
                                      field<&VoteResponse::last_log_id>("last_log_id"));
constexpr auto kInstallSnapshotRequest = record(
    "struct InstallSnapshotRequest", field<&InstallSnapshotRequest::vote>("vote"),
    field<&InstallSnapshotRequest::meta>("meta"), field<&InstallSnapshotRequest::offset>("offset"),
    field<&InstallSnapshotRequest::data>("data"), field<&InstallSnapshotRequest::done>("done"));
constexpr auto kInstallSnapshotResponse =
    record("struct InstallSnapshotResponse", field<&InstallSnapshotResponse::vote>("vote"));

using K = json::KindsOf<Payload>;
// The entries stand in the order of the alternatives of Payload, which the assertion below checks
// when compiling. The command of a Normal entry goes through its own pair of functions,
// read_compact and write_raw, because it already holds JSON text: a command "w0" is kept with its
// quotes.
constexpr std::array kPayloads{
    K::unit<Blank>("Blank"),
    K::value<&Normal::command, json::read_compact, json::write_raw>("Normal"),
    K::value<Membership>("Membership")};
static_assert(json::in_variant_order(kPayloads));
constexpr auto kPayloadTexts = kinds_texts("enum EntryPayload");

// In the order of AppendEntriesResponse::Kind.
using C = json::Content;
// The position of each name is the numeric value of its Kind, used both ways: the writer indexes
// this table by kind, and the reader casts the position found back to a kind. Reordering the names
// or the enum alone would swap the answers' meanings. C::Value marks the two kinds that carry
// something.
constexpr json::KindName kResponses[] = {
    {"Success"}, {"PartialSuccess", C::Value}, {"Conflict"}, {"HigherVote", C::Value}};
constexpr auto kResponseTexts = kinds_texts("enum AppendEntriesResponse");

// Counts the decimal digits of v. The count starts at 1, so 0 takes one digit; 255 goes to 25,
// then 2, and gives 3.
std::uint64_t digits(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

// These types each need one table for both directions. VoteRequest, Payload and
// AppendEntriesResponse have their own pairs of functions below, since their written form depends
// on the value held.
TAVRIN_JSON_BY_TABLE(LeaderId, kLeaderId)
TAVRIN_JSON_BY_TABLE(LogId, kLogId)
TAVRIN_JSON_BY_TABLE(Vote, kVote)
TAVRIN_JSON_BY_TABLE(NodeAddr, kNodeAddr)
TAVRIN_JSON_BY_TABLE(Membership, kMembership)
TAVRIN_JSON_BY_TABLE(LoggedMembership, kLoggedMembership)
TAVRIN_JSON_BY_TABLE(Entry, kEntry)
TAVRIN_JSON_BY_TABLE(SnapshotMeta, kSnapshotMeta)
TAVRIN_JSON_BY_TABLE(AppendEntriesRequest, kAppendEntriesRequest)
TAVRIN_JSON_BY_TABLE(VoteResponse, kVoteResponse)
TAVRIN_JSON_BY_TABLE(InstallSnapshotRequest, kInstallSnapshotRequest)
TAVRIN_JSON_BY_TABLE(InstallSnapshotResponse, kInstallSnapshotResponse)

void write_json(json::Writer& w, const VoteRequest& v) {
  if (v.pre_vote)
    kVoteRequest.write(w, v);
  else
    kRealVoteRequest.write(w, v);
}
// Both written forms are read through the fuller table, where Need::Default lets pre_vote be
// absent.
Result<void> read_json(json::Reader& r, VoteRequest& v) { return kVoteRequest.read(r, v); }

void write_json(json::Writer& w, const Payload& v) { json::write_kinds(w, kPayloads, v); }
Result<void> read_json(json::Reader& r, Payload& v) {
  return json::read_kinds(r, kPayloadTexts, kPayloads, v);
}

void write_json(json::Writer& w, const AppendEntriesResponse& v) {
  using Kind = AppendEntriesResponse::Kind;
  const std::string_view name = kResponses[static_cast<int>(v.kind)].name;
  switch (v.kind) {
    case Kind::Success:
    // These two kinds have nothing to carry, so the name is written without content; the cases
    // below pass a callback that writes the value under the name.
    case Kind::Conflict: return json::write_kind(w, name);
    case Kind::PartialSuccess:
      return json::write_kind(w, name, [&] { json::write_json(w, v.matching); });
    case Kind::HigherVote: return json::write_kind(w, name, [&] { write_json(w, v.vote); });
  }
}

// Reads into a local answer and assigns v only at the end, so a failed read leaves the caller's
// value as it was.
Result<void> read_json(json::Reader& r, AppendEntriesResponse& v) {
  AppendEntriesResponse out;
  auto i = json::read_tagged(r, kResponseTexts, kResponses, [&](std::size_t k) -> Result<void> {
    // k is a position in kResponses. Only 1 and 3 are marked as carrying a value, so whatever is
    // not PartialSuccess here is HigherVote; another kind with a value would need its own branch.
    if (k == 1) return json::read_json(r, out.matching);
    return read_json(r, out.vote);
  });
  if (!i) return std::unexpected(i.error());
  out.kind = static_cast<AppendEntriesResponse::Kind>(*i);
  v = std::move(out);
  return {};
}

namespace wire {

void write_bytes(std::string& out, const Bytes& v) { write(out, v); }

std::uint64_t entry_size(const Entry& e) { return encoded_size(e); }

// Computes the length of the bytes written as a compact JSON array of numbers, without building
// it: two brackets, n - 1 commas and the digits of each byte. For 7, 10, 255 that is 2 + 2 + 1 + 2
// + 3 = 10, the length of [7,10,255]. With n at 0 the result is 2, and the test on n keeps n - 1
// from wrapping round.
std::uint64_t bytes_size(const std::uint8_t* data, std::size_t n) {
  std::uint64_t size = 2 + (n ? n - 1 : 0);
  for (std::size_t i = 0; i < n; ++i) size += digits(data[i]);
  return size;
}

}  // namespace wire

}  // namespace tavrin::consensus::raft
