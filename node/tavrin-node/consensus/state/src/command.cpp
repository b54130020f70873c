// The log command as a table of its kinds.
#include "tavrin/consensus/state/command.hpp"

#include "tavrin/common/json_record.hpp"

namespace tavrin::consensus::state {

using json::Reader;
using json::Writer;

namespace {

using json::field;
using json::record;
using namespace command;

constexpr auto kAddMember = record("struct variant Command::AddMember", field<&AddMember::id>("id"),
                                   field<&AddMember::token>("token"));
constexpr auto kRemoveMember =
    record("struct variant Command::RemoveMember", field<&RemoveMember::id>("id"),
           field<&RemoveMember::revocation_ids>("revocation_ids"));
// The four enveloped kinds share the fields by, body and signature and differ just in the record's
// name, so one function builds all four records. A field added here appears in each of them.
constexpr auto envelope(std::string_view name) {
  return record(name, field<&Envelope::by>("by"), field<&Envelope::body>("body"),
                field<&Envelope::signature>("signature"));
}
constexpr auto kSigned = envelope("struct variant Command::Signed");
constexpr auto kSpent = envelope("struct variant Command::Spent");
constexpr auto kPlan = envelope("struct variant Command::Plan");
constexpr auto kBatch = envelope("struct variant Command::Batch");

using K = json::KindsOf<Command::Variant>;
// Entries follow the order of Command::Variant because name() indexes the table with v.index():
// Signed is seventh, so index 6 gives "Signed". The envelope entries name their type as a second
// argument, since the records' members belong to Envelope and cannot tell Signed from Spent, Plan
// or Batch.
constexpr std::array kKinds{
    K::fields<kAddMember>("AddMember"),   K::fields<kRemoveMember>("RemoveMember"),
    K::value<&SetName::name>("SetName"),  K::value<&SetRelays::relays>("SetRelays"),
    K::value<&SetPlan::plan>("SetPlan"),  K::value<&Settle::batch>("Settle"),
    K::fields<kSigned, Signed>("Signed"), K::fields<kSpent, command::Spent>("Spent"),
    K::fields<kPlan, Plan>("Plan"),       K::fields<kBatch, Batch>("Batch")};
// Stops a reordered table from compiling and giving commands the wrong names.
static_assert(json::in_variant_order(kKinds));
constexpr auto kTexts = json::TaggedTexts::terse("enum Command");

}  // namespace

std::string_view Command::name() const { return kKinds[v.index()].name; }

// On failure the partly filled local is discarded and only the error leaves.
Result<Command> read_command(Reader& r) {
  Command c;
  if (auto ok = json::read_kinds(r, kTexts, kKinds, c.v); !ok) return std::unexpected(ok.error());
  return c;
}

// Unlike read_command, fills the caller's object in place and returns just the status.
Result<void> read_json(Reader& r, Command& c) { return json::read_kinds(r, kTexts, kKinds, c.v); }

Result<Command> parse_command(std::string_view text) {
  return json::read_document(text, read_command);
}

void write_command(Writer& w, const Command& c) { json::write_kinds(w, kKinds, c.v); }

std::string command_json(const Command& c) {
  Writer w;
  write_command(w, c);
  return w.take();
}

// Appends to out and keeps what is already there, so a caller can build up a longer text. The
// command is written in the same form as command_json gives, placed under key by write_kind.
void serialize_command(std::string& out, std::string_view key, const Command& c) {
  Writer w;
  json::write_kind(w, key, [&] { write_command(w, c); });
  out += w.str();
}

}  // namespace tavrin::consensus::state
