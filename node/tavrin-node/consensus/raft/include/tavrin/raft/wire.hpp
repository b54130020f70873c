#pragma once
// The compact JSON text of the Raft records, as they are stored and sent: fields in declaration
// order, every field present, an absent value as null, byte strings as arrays of numbers, tagged
// unions externally tagged. The command of a normal entry is already JSON and is written as it is.
//
// `wire::write` appends a record's text to a string; `write_json`/`read_json` take part in the
// strict JSON layer of tavrin-common (json::to_json, json::from_json, and records that embed
// these). Reading accepts members in any order, skips unknown ones, refuses missing and repeated
// ones, and takes a record also as an array of its values in field order.
#include <cstdint>
#include <string>

#include <tavrin/common/json.hpp>

#include <tavrin/raft/errors.hpp>
#include <tavrin/raft/types.hpp>

namespace tavrin::raft::wire {

void write(std::string& out, const LeaderId& v);
void write(std::string& out, const LogId& v);
void write(std::string& out, const std::optional<LogId>& v);
void write(std::string& out, const Vote& v);
void write(std::string& out, const Membership& v);
void write(std::string& out, const LoggedMembership& v);
void write(std::string& out, const Entry& v);
void write(std::string& out, const SnapshotMeta& v);
void write_bytes(std::string& out, const Bytes& v);
void write(std::string& out, const AppendEntriesRequest& v);
void write(std::string& out, const AppendEntriesResponse& v);
void write(std::string& out, const VoteRequest& v);
void write(std::string& out, const VoteResponse& v);
void write(std::string& out, const InstallSnapshotRequest& v);
void write(std::string& out, const InstallSnapshotResponse& v);
void write(std::string& out, const ErrorChain& v);
void write(std::string& out, const StorageError& v);
void write(std::string& out, const Fatal& v);
void write(std::string& out, const SnapshotError& v);

template <class T>
std::string text(const T& v) {
  std::string s;
  write(s, v);
  return s;
}

// The encoded size of an entry, and of bytes written as an array of numbers.
std::uint64_t entry_size(const Entry& e);
std::uint64_t bytes_size(const std::uint8_t* data, std::size_t n);

}  // namespace tavrin::raft::wire

namespace tavrin::raft {

void write_json(json::Writer& w, const LeaderId& v);
void write_json(json::Writer& w, const LogId& v);
void write_json(json::Writer& w, const Vote& v);
void write_json(json::Writer& w, const NodeAddr& v);
void write_json(json::Writer& w, const Membership& v);
void write_json(json::Writer& w, const LoggedMembership& v);
void write_json(json::Writer& w, const Entry& v);
void write_json(json::Writer& w, const SnapshotMeta& v);
void write_json(json::Writer& w, const AppendEntriesRequest& v);
void write_json(json::Writer& w, const AppendEntriesResponse& v);
void write_json(json::Writer& w, const VoteRequest& v);
void write_json(json::Writer& w, const VoteResponse& v);
void write_json(json::Writer& w, const InstallSnapshotRequest& v);
void write_json(json::Writer& w, const InstallSnapshotResponse& v);
void write_json(json::Writer& w, const Fatal& v);
void write_json(json::Writer& w, const StorageError& v);
void write_json(json::Writer& w, const SnapshotError& v);

Result<void> read_json(json::Reader& r, LeaderId& v);
Result<void> read_json(json::Reader& r, LogId& v);
Result<void> read_json(json::Reader& r, Vote& v);
Result<void> read_json(json::Reader& r, NodeAddr& v);
Result<void> read_json(json::Reader& r, Membership& v);
Result<void> read_json(json::Reader& r, LoggedMembership& v);
// The command of a normal entry is read as any JSON value and kept as its compact text.
Result<void> read_json(json::Reader& r, Entry& v);
Result<void> read_json(json::Reader& r, SnapshotMeta& v);
Result<void> read_json(json::Reader& r, AppendEntriesRequest& v);
Result<void> read_json(json::Reader& r, AppendEntriesResponse& v);
Result<void> read_json(json::Reader& r, VoteRequest& v);
Result<void> read_json(json::Reader& r, VoteResponse& v);
Result<void> read_json(json::Reader& r, InstallSnapshotRequest& v);
Result<void> read_json(json::Reader& r, InstallSnapshotResponse& v);

}  // namespace tavrin::raft
