#pragma once
// The compact JSON text of the Raft records, as they are stored and sent: fields in declaration
// order, every field present, an absent value as null, byte strings as arrays of numbers, values
// with kinds externally tagged. The command of a normal entry is already JSON and is written as
// it is (and read as any JSON value, kept as its compact text).
//
// Each record is a table of the strict JSON layer of tavrin-common (json_record.hpp), so
// `json::to_json` and `json::from_json` write and read it, also inside the records that embed it.
// Reading accepts members in any order, skips unknown ones, refuses missing and repeated ones,
// and takes a record also as an array of its values in field order. The error values are in
// errors_json.hpp.
#include <cstdint>
#include <string>

#include "tavrin/common/json_io.hpp"

#include "tavrin/consensus/raft/errors_json.hpp"
#include "tavrin/consensus/raft/types.hpp"

namespace tavrin::consensus::raft {

#define TAVRIN_RAFT_JSON(T)                     \
  void write_json(json::Writer& w, const T& v); \
  [[nodiscard]] Result<void> read_json(json::Reader& r, T& v);
TAVRIN_RAFT_JSON(LeaderId)
TAVRIN_RAFT_JSON(LogId)
TAVRIN_RAFT_JSON(Vote)
TAVRIN_RAFT_JSON(NodeAddr)
TAVRIN_RAFT_JSON(Membership)
TAVRIN_RAFT_JSON(LoggedMembership)
TAVRIN_RAFT_JSON(Payload)
TAVRIN_RAFT_JSON(Entry)
TAVRIN_RAFT_JSON(SnapshotMeta)
TAVRIN_RAFT_JSON(AppendEntriesRequest)
TAVRIN_RAFT_JSON(AppendEntriesResponse)
TAVRIN_RAFT_JSON(VoteRequest)
TAVRIN_RAFT_JSON(VoteResponse)
TAVRIN_RAFT_JSON(InstallSnapshotRequest)
TAVRIN_RAFT_JSON(InstallSnapshotResponse)
#undef TAVRIN_RAFT_JSON

namespace wire {

// A record's compact text, and its text appended to `out`.
template <class T>
std::string text(const T& v) {
  return json::to_json(v);
}
template <class T>
void write(std::string& out, const T& v) {
  out += json::to_json(v);
}
void write_bytes(std::string& out, const Bytes& v);

// The size of a record's text, without keeping the text.
template <class T>
std::uint64_t encoded_size(const T& v) {
  using json::write_json;
  thread_local json::Writer w;
  w.clear();
  write_json(w, v);
  return w.str().size();
}
// The encoded size of an entry, and of bytes written as an array of numbers.
std::uint64_t entry_size(const Entry& e);
std::uint64_t bytes_size(const std::uint8_t* data, std::size_t n);

}  // namespace wire

}  // namespace tavrin::consensus::raft
