#include "tavrin/consensus/agreed.hpp"

namespace tavrin::consensus {

using json::Need;
using json::Reader;
using json::Writer;
using json::read_json;
using json::write_json;

Agreed empty_cluster_state() { return Agreed{}; }

Agreed clone_cluster_state(const Agreed& a) { return a; }

void write_json(Writer& w, const Agreed& a) {
  w.begin_object();
  w.key("name"), w.string(a.name);
  w.key("members"), write_json(w, a.members);
  w.key("removed"), write_json(w, a.removed);
  w.key("revoked"), write_json(w, a.revoked);
  w.key("relays"), write_json(w, a.relays);
  w.key("plan"), write_json(w, a.plan);
  w.key("ledger"), write_json(w, a.ledger);
  w.key("people"), write_json(w, a.people);
  w.key("changes"), w.u64(a.changes);
  w.key("audit"), write_json(w, a.audit);
  w.key("usage"), write_json(w, a.usage);
  w.key("keys"), write_json(w, a.keys);
  w.key("api_network"), write_json(w, a.api_network);
  w.key("groups"), write_json(w, a.groups);
  w.key("reserve_spent_milli"), w.u64(a.reserve_spent_milli);
  w.key("policy"), write_json(w, a.policy);
  w.key("accounts"), write_json(w, a.accounts);
  w.key("spent_lists"), write_json(w, a.spent_lists);
  w.key("update"), write_json(w, a.update);
  w.key("approvers"), write_json(w, a.approvers);
  w.key("methods"), write_json(w, a.methods);
  w.key("everyday_day"), w.i64(a.everyday_day);
  w.key("everyday_given"), w.u64(a.everyday_given);
  w.key("measure_since_ms"), w.i64(a.measure_since_ms);
  w.key("known_plans"), write_json(w, a.known_plans);
  w.key("plans_signed"), w.boolean(a.plans_signed);
  w.key("batches_signed"), w.boolean(a.batches_signed);
  w.key("anchors"), write_json(w, a.anchors);
  w.key("probation"), write_json(w, a.probation);
  w.key("rings"), write_json(w, a.rings);
  w.end_object();
}

Result<void> read_json(Reader& r, Agreed& a) {
  a = empty_cluster_state();
  constexpr Need D = Need::Default;
  return json::read_record(
      r, "struct Agreed",
      {{"name"},         {"members"},        {"removed", D},     {"revoked"},        {"relays"},
       {"plan", D},      {"ledger", D},      {"people", D},      {"changes", D},     {"audit", D},
       {"usage", D},     {"keys", D},        {"api_network", D}, {"groups", D},      {"reserve_spent_milli", D},
       {"policy", D},    {"accounts", D},    {"spent_lists", D}, {"update", D},      {"approvers", D},
       {"methods", D},   {"everyday_day", D}, {"everyday_given", D}, {"measure_since_ms", D}, {"known_plans", D},
       {"plans_signed", D}, {"batches_signed", D}, {"anchors", D}, {"probation", D}, {"rings", D}},
      [&](std::size_t i) -> Result<void> {
        switch (i) {
          case 0: return read_json(r, a.name);
          case 1: return read_json(r, a.members);
          case 2: return read_json(r, a.removed);
          case 3: return read_json(r, a.revoked);
          case 4: return read_json(r, a.relays);
          case 5: return read_json(r, a.plan);
          case 6: return read_json(r, a.ledger);
          case 7: return read_json(r, a.people);
          case 8: return read_json(r, a.changes);
          case 9: return read_json(r, a.audit);
          case 10: return read_json(r, a.usage);
          case 11: return read_json(r, a.keys);
          case 12: return read_json(r, a.api_network);
          case 13: return read_json(r, a.groups);
          case 14: return read_json(r, a.reserve_spent_milli);
          case 15: return read_json(r, a.policy);
          case 16: return read_json(r, a.accounts);
          case 17: return read_json(r, a.spent_lists);
          case 18: return read_json(r, a.update);
          case 19: return read_json(r, a.approvers);
          case 20: return read_json(r, a.methods);
          case 21: return read_json(r, a.everyday_day);
          case 22: return read_json(r, a.everyday_given);
          case 23: return read_json(r, a.measure_since_ms);
          case 24: return read_json(r, a.known_plans);
          case 25: return read_json(r, a.plans_signed);
          case 26: return read_json(r, a.batches_signed);
          case 27: return read_json(r, a.anchors);
          case 28: return read_json(r, a.probation);
          default: return read_json(r, a.rings);
        }
      });
}

std::string agreed_to_json(const Agreed& a) { return json::to_json(a); }

Result<Agreed> parse_agreed_json(std::string_view text) { return json::from_json<Agreed>(text); }

}  // namespace tavrin::consensus
