#pragma once
// The compact JSON text of the Raft records, as they are stored and sent: fields in declaration
// order, every field present, an absent value as null, byte strings as arrays of numbers, tagged
// unions externally tagged. The command of a normal entry is already JSON and is written as it is.
#include <cstdint>
#include <string>

#include <tavrin/raft/errors.hpp>
#include <tavrin/raft/types.hpp>

namespace tavrin::raft::json {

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

}  // namespace tavrin::raft::json
