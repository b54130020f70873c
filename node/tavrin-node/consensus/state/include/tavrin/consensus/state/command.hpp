#pragma once
// `Command`: the payload of every entry of the cluster log, the only way `Agreed` changes.
#include <string>
#include <variant>
#include <vector>

#include "tavrin/consensus/state/records.hpp"

namespace tavrin::consensus::state {

namespace command {
struct AddMember {
  std::string id;
  Bytes token;
  friend bool operator==(const AddMember&, const AddMember&) = default;
};
struct RemoveMember {
  std::string id;
  std::vector<std::string> revocation_ids;
  friend bool operator==(const RemoveMember&, const RemoveMember&) = default;
};
struct SetName {
  std::string name;
  friend bool operator==(const SetName&, const SetName&) = default;
};
struct SetRelays {
  std::vector<std::string> relays;
  friend bool operator==(const SetRelays&, const SetRelays&) = default;
};
struct SetPlan {
  Bytes plan;
  friend bool operator==(const SetPlan&, const SetPlan&) = default;
};
struct Settle {
  Bytes batch;
  friend bool operator==(const Settle&, const Settle&) = default;
};
// The signed envelope shared by Signed, Spent, Plan and Batch.
struct Envelope {
  std::string by;  // the signer's public key in hexadecimal
  Bytes body;
  Bytes signature;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};
struct Signed : Envelope {};
struct Spent : Envelope {};
struct Plan : Envelope {};
struct Batch : Envelope {};
}  // namespace command

struct Command {
  using Variant = std::variant<command::AddMember, command::RemoveMember, command::SetName,
                               command::SetRelays, command::SetPlan, command::Settle,
                               command::Signed, command::Spent, command::Plan, command::Batch>;
  Variant v;
  Command() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Command>)
  Command(T&& x) : v(std::forward<T>(x)) {}
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  std::string_view name() const;
  friend bool operator==(const Command&, const Command&) = default;
};

void write_command(json::Writer& w, const Command& c);
std::string command_json(const Command& c);
// Appends {"<key>":<command>} to `out` ("Normal" in a log entry, "Write" in a forwarded write).
void serialize_command(std::string& out, std::string_view key, const Command& c);
// Reads the command at the reader's position (the value under "Normal" or "Write").
Result<Command> read_command(json::Reader& r);
Result<Command> parse_command(std::string_view text);  // one whole document

inline void write_json(json::Writer& w, const Command& c) { write_command(w, c); }
Result<void> read_json(json::Reader& r, Command& c);

}  // namespace tavrin::consensus::state
