/*
 * Applies the commands of the cluster log to the replicated state, one at a time. apply_command
 * picks the handler by the command's kind; a signed command is checked for signature, body, right
 * and order before its effect, and a refused one simply returns, with no error for the caller.
 * Unsigned forms of a command work until their signed counterpart has been used, which the state
 * remembers in changes, plans_signed and batches_signed. The code reads no clock: times come from
 * the command bodies, so members that replay the same log can reach the same state. Plan, ledger
 * and token formats are left to the callbacks in ApplyServices.
 */
#include "tavrin/consensus/state/apply.hpp"

#include "tavrin/common/utf8.hpp"

#include <algorithm>
#include <limits>

#include "tavrin/common/encoding.hpp"
#include "tavrin/platform/ip_address.hpp"

namespace tavrin::consensus::state {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Totals stop at the largest 64-bit value instead of wrapping round to a small one. Comparing with
// kMax - b keeps the test itself from overflowing.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// The limit is tested by division before multiplying, and b is compared with 0 first so that the
// division is defined.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return (b != 0 && a > kMax / b) ? kMax : a * b;
}

// The range from U+2000 ends at U+200A, so a zero-width space (U+200B) does not count as space and
// survives trimming.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

struct BodyOfChange {
  // Must equal the state's count of applied changes. After seven changes only n = 7 passes;
  // applying it raises the count to 8, so the same signed text is refused when it comes again.
  std::uint64_t n = 0;
  Change change;
  // Milliseconds as the signer stated them; stays 0 when the body has no third element.
  std::int64_t time = 0;
};

// [n, change, time] or, from older signers, [n, change].
std::optional<BodyOfChange> read_change_body(const Bytes& body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto read = json::read_document(text, [](json::Reader& r) -> Result<BodyOfChange> {
    BodyOfChange b;
    if (auto a = r.begin_array("a sequence"); !a) return std::unexpected(a.error());
    auto n = r.u64();
    if (!n) return std::unexpected(n.error());
    b.n = *n;
    auto c = read_change(r);
    if (!c) return std::unexpected(c.error());
    b.change = std::move(*c);
    // The time is read only if the array goes on. A body [4, change] therefore gives n = 4 and
    // time 0, and that 0 is then used for the audit entry, the day of a gift and the approval
    // window.
    if (r.kind() != json::Tok::EndArray) {
      auto t = r.i64();
      if (!t) return std::unexpected(t.error());
      b.time = *t;
    }
    if (auto e = r.end_array(); !e) return std::unexpected(e.error());
    return b;
  });
  // The reason for a failed read is dropped, as the caller only needs to know that there is no
  // usable body.
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Carries no time of its own, because every Spent record has its unix_ms. Here n is compared with
// the sender's last list, not with the state's count of changes.
struct SpentBody {
  std::uint64_t n = 0;
  std::vector<Spent> list;
};

std::optional<SpentBody> read_spent_body(const Bytes& body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto read = json::read_document(text, [](json::Reader& r) -> Result<SpentBody> {
    SpentBody b;
    if (auto a = r.begin_array("a sequence"); !a) return std::unexpected(a.error());
    auto n = r.u64();
    if (!n) return std::unexpected(n.error());
    b.n = *n;
    if (auto l = json::read_json(r, b.list); !l) return std::unexpected(l.error());
    if (auto e = r.end_array(); !e) return std::unexpected(e.error());
    return b;
  });
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Shared by the unsigned and the signed removal. The id goes into removed, which later plan and
// batch checks consult, and the token ids go into revoked, which is handed to the membership
// check. Accounts and API keys of the device are left in place.
void remove_member(Agreed& s, const std::string& id,
                   const std::vector<std::string>& revocation_ids) {
  s.members.erase(id);
  s.people.erase(id);
  s.removed.insert(id);
  for (auto& r : revocation_ids) s.revoked.insert(r);
}

// Whether an approval with this signature was applied before (or is older than those still
// recorded).
bool approval_used(const Agreed& s, const std::string& signature_hex, std::int64_t until_ms) {
  // The second test finds approvals still on record; the first covers those dropped to keep the
  // record small. With approvals_spent_until at 5,000, an approval ending at 5,000 counts as used
  // even if it was not seen before.
  return until_ms <= s.approvals_spent_until || s.used_approvals.contains(signature_hex);
}

// Records an applied approval; beyond the bound, the one that ends first is dropped and everything
// that ends by then counts as used.
void record_approval(Agreed& s, std::string signature_hex, std::int64_t until_ms) {
  s.used_approvals[std::move(signature_hex)] = until_ms;
  while (s.used_approvals.size() > kMaxUsedApprovals) {
    // Picks the entry by its end time, not by its signature. The later an approval ends, the
    // longer it must be remembered.
    auto oldest =
        std::ranges::min_element(s.used_approvals, {}, [](const auto& e) { return e.second; });
    // The bound is raised before the entry is erased, so a dropped approval is still refused.
    // Taking the maximum keeps the bound from moving back.
    s.approvals_spent_until = std::max(s.approvals_spent_until, oldest->second);
    s.used_approvals.erase(oldest);
  }
}

// Expects the caller to have settled who may set a plan. Ring 0 is kept in s.plan and other rings
// in s.rings; a plan that cannot be read changes nothing.
void apply_plan(Agreed& s, const Bytes& bytes, const ApplyServices& services) {
  if (!services.read_plan) return;
  auto plan = services.read_plan(bytes);
  if (!plan) return;
  const Bytes* current = nullptr;
  if (plan->ring == 0) {
    if (s.plan) current = &*s.plan;
  } else if (auto it = s.rings.find(plan->ring); it != s.rings.end()) {
    current = &it->second;
  }
  if (current) {
    if (auto old = services.read_plan(*current)) {
      // A new plan must be 1 to 65,536 versions ahead of the one it replaces: after version 10,
      // versions 11 to 65,546 pass. The first test also keeps the subtraction from going below
      // zero. If the current plan cannot be read, this check does not apply.
      if (plan->version <= old->version || plan->version - old->version > 65'536) return;
    }
  }
  // Known plans are keyed by version alone, so a version taken by one ring cannot be used by
  // another while it is on record.
  if (s.known_plans.contains(plan->version)) return;
  s.known_plans[plan->version] = std::move(plan->known);
  while (s.known_plans.size() > kMaxKnownPlans) s.known_plans.erase(s.known_plans.begin());
  if (plan->ring == 0) {
    s.plan = bytes;
  } else if (plan->has_stages) {
    // The bytes are kept as received, not in their parsed form; a plan for this ring without
    // stages removes the ring's entry instead.
    s.rings[plan->ring] = bytes;
  } else {
    s.rings.erase(plan->ring);
  }
}

// Books each record twice: as tokens in the usage of its day, and as thousandths of a token in the
// reserve or in the asker's account.
void apply_spent_list(Agreed& s, const std::vector<Spent>& list) {
  for (auto& rec : list) {
    // The day comes from the record's own time, so a list that arrives late is still counted under
    // the day of its use.
    std::int64_t d = day_of(rec.unix_ms);
    auto& day = s.usage[d];
    day[rec.asker] = sat_add(day[rec.asker], rec.tokens);
    while (s.usage.size() > kMaxUsageDays) s.usage.erase(s.usage.begin());
    std::uint64_t m = sat_mul(rec.tokens, 1000);
    // Reserve use goes to one shared total and skips the asker's account, so it takes nothing from
    // the daily limit.
    if (rec.reserve) {
      s.reserve_spent_milli = sat_add(s.reserve_spent_milli, m);
      continue;
    }
    auto limit = daily_limit_milli(s, rec.asker);
    auto& acc = s.accounts[rec.asker];
    acc.spent_milli = sat_add(acc.spent_milli, m);
    // The account keeps one day's count only, so a record of a different day starts that count
    // again from 0.
    if (acc.day != d) {
      acc.day = d;
      acc.spent_today_milli = 0;
    }
    if (limit) {
      // Room is what the limit still allows, held at 0 once it is passed. With a limit of 100,000,
      // 90,000 spent and a record of 15 tokens (15,000), the room is 10,000 and 5,000 is added to
      // beyond_milli.
      std::uint64_t room = *limit > acc.spent_today_milli ? *limit - acc.spent_today_milli : 0;
      if (m > room) acc.beyond_milli = sat_add(acc.beyond_milli, m - room);
    }
    // Added after the room was worked out, since otherwise the record would be counted against
    // itself.
    acc.spent_today_milli = sat_add(acc.spent_today_milli, m);
  }
}

// The function's own writes to s begin at step 10, so a change refused in steps 1 to 9 leaves no
// entry and does not move the count.
void apply_signed_change(Agreed& s, const command::Envelope& e,
                         const std::optional<ClusterId>& cluster_key,
                         const ApplyServices& services) {
  // 1. Signature.
  auto signer = decode_signer(e.by);
  // The signature covers the raw bytes of the body, so it is checked before those bytes are
  // parsed.
  if (!signer || !verify_signed_text(e.by, kChangePrefix, e.body, e.signature)) return;
  // Taken from the decoded key and not from e.by, which may be written in either case; the lookups
  // below need one spelling.
  const std::string signer_id = signer->text();
  // 2. Body.
  auto body = read_change_body(e.body);
  if (!body) return;
  const std::int64_t time = body->time;
  // 3. Approval.
  const Change* change = &body->change;
  Approval approval = Approval::Refused;
  bool approved = false;
  std::string approval_key;
  std::string approval_signature;
  // 4. Cluster key.
  const bool by_cluster_key = cluster_key && cluster_key->bytes == signer->bytes;
  if (auto a = body->change.get<change::Approved>()) {
    // An approval within an approval is refused, so unwrapping once always reaches the actual
    // change.
    if (a->change->get<change::Approved>()) return;
    // An approval is used once, and only a current member (or the cluster key) hands it in: else an
    // approved change kept in the log could be applied again by anyone, at a time of their
    // choosing.
    if (!by_cluster_key && !s.members.contains(signer_id)) return;
    approval_signature = to_hex(a->signature);
    if (approval_used(s, approval_signature, a->until_ms)) return;
    // The signer of the envelope only hands the change in; the approver is a->key, which signed
    // the inner change together with until_ms.
    approval = check_approver(s, a->key, *a->change, a->until_ms, a->signature, time, cluster_key,
                              services);
    if (approval == Approval::Refused) return;
    approved = true;
    approval_key = a->key;
    // From here on the rights, checks, audit and effect concern the inner change. The pointer
    // leads into body, which must stay alive until the end.
    change = a->change.get();
  }
  // 5. Key right.
  bool key_right = false;
  if (auto k = change->get<change::AddKey>()) {
    key_right = may_manage_key(s, signer_id, k->key.owner, cluster_key, services);
  } else if (auto revoke = change->get<change::RevokeKey>()) {
    // A revocation names only the key's id, so the owner comes from the stored key. An unknown id
    // gives no right here, though the step below may still allow the change.
    auto it = s.keys.find(revoke->id);
    key_right =
        it != s.keys.end() && may_manage_key(s, signer_id, it->second.owner, cluster_key, services);
  }
  // 6. Routine.
  const bool routine = is_routine_change(s, *change, time, cluster_key, services);
  // 7. Permission.
  const bool member = s.members.contains(signer_id);
  // Any one of these is enough: a member reporting a failed update, the right over the API key,
  // the cluster key, an enrolled approval key, or a phone approval of a routine change.
  bool allowed = (change->get<change::UpdateFailed>() && member) || key_right || by_cluster_key ||
                 (approved && approval == Approval::Key) ||
                 (approved && approval == Approval::Phone && routine);
  // An administrator acting without approval may do everything while no approver is enrolled. Once
  // there is one, only routine changes pass, and only with system_lock on. Approved changes are
  // kept out, so a phone approval that falls short cannot be made up for by the role of the member
  // who handed it in.
  if (!allowed && !approved && member &&
      lookup_person(s, signer_id, cluster_key, services).role == Role::Admin)
    allowed = s.approvers.empty() || (s.methods.system_lock && routine);
  if (!allowed) return;
  // 8. Order.
  if (body->n != s.changes) return;
  // 9. Validity.
  auto invalid = services.validate_change
                     ? services.validate_change(s, *change, cluster_key)
                     : validate_change_basic(s, *change, cluster_key, services);
  if (invalid) return;
  // 10. Routine gifts.
  if (auto g = change->get<change::Give>();
      g && !by_cluster_key && (!approved || approval == Approval::Phone)) {
    // Gifts made by an administrator or approved by phone use up the day's allowance that
    // is_routine_change reads. Those of the cluster key or approved by an enrolled key do not.
    std::int64_t d = day_of(time);
    if (s.everyday_day != d) {
      s.everyday_day = d;
      s.everyday_given = 0;
    }
    s.everyday_given = sat_add(s.everyday_given, g->tokens);
  }
  // 11. Audit.
  Entry entry;
  entry.unix_ms = time;
  // For an approved change the audit names the approver, with a prefix for the kind of approval,
  // and not the member who handed it in.
  entry.by = !approved ? signer_id : (approval == Approval::Key ? "key:" : "phone:") + approval_key;
  entry.what =
      services.describe_change ? services.describe_change(*change) : describe_change_basic(*change);
  s.audit.push_back(std::move(entry));
  // The oldest entries go first, so the last kMaxAudit remain in order.
  if (s.audit.size() > kMaxAudit)
    s.audit.erase(s.audit.begin(),
                  s.audit.begin() + static_cast<std::ptrdiff_t>(s.audit.size() - kMaxAudit));
  // 12. Effect.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // A kind with no branch here, such as Begin, still gets its audit entry and raises the
        // count. That alone is enough to end the unsigned commands that require changes to be 0.
        if constexpr (std::is_same_v<T, change::SetPerson>) {
          Person p = x.person;
          p.department = trim_unicode(p.department);
          s.people[x.id] = std::move(p);
        } else if constexpr (std::is_same_v<T, change::RemoveMember>) {
          remove_member(s, x.id, x.revocation_ids);
        } else if constexpr (std::is_same_v<T, change::SetName>) {
          s.name = trim_unicode(x.name);
        } else if constexpr (std::is_same_v<T, change::SetRelays>) {
          s.relays = x.relays;
        } else if constexpr (std::is_same_v<T, change::SetAnchors>) {
          // Building a set drops anchors that are named twice.
          s.anchors = std::set<std::string>(x.anchors.begin(), x.anchors.end());
        } else if constexpr (std::is_same_v<T, change::SetProbation>) {
          // An end of 0 or below lifts the probation instead of storing a date.
          if (x.until_ms > 0)
            s.probation[x.id] = x.until_ms;
          else
            s.probation.erase(x.id);
        } else if constexpr (std::is_same_v<T, change::SetPolicy>) {
          s.policy = x.policy;
        } else if constexpr (std::is_same_v<T, change::Give>) {
          auto& acc = s.accounts[x.to];
          // Gifts are stated in tokens but kept in thousandths, so 5 tokens add 5,000.
          acc.given_milli = sat_add(acc.given_milli, sat_mul(x.tokens, 1000));
        } else if constexpr (std::is_same_v<T, change::SetGroup>) {
          // Setting and removing trim the name alike, so both reach the same entry whatever spaces
          // surround it.
          if (x.group)
            s.groups[trim_unicode(x.name)] = *x.group;
          else
            s.groups.erase(trim_unicode(x.name));
        } else if constexpr (std::is_same_v<T, change::AddKey>) {
          ApiKey k = x.key;
          k.name = trim_unicode(k.name);
          s.keys[x.id] = std::move(k);
        } else if constexpr (std::is_same_v<T, change::RevokeKey>) {
          s.keys.erase(x.id);
        } else if constexpr (std::is_same_v<T, change::SetApiNetwork>) {
          s.api_network = x.network;
        } else if constexpr (std::is_same_v<T, change::OfferUpdate>) {
          // Replaces an earlier rollout, stopped or not, and starts counting from the signed time.
          s.update = Rollout{x.offer, time, false};
        } else if constexpr (std::is_same_v<T, change::StopUpdate> ||
                             std::is_same_v<T, change::UpdateFailed>) {
          // The rollout stays on record with its offer and is only marked, as find_failed_update
          // reports nothing for a stopped one.
          if (s.update) s.update->stopped = true;
        } else if constexpr (std::is_same_v<T, change::MeasureAll>) {
          s.measure_since_ms = time;
        } else if constexpr (std::is_same_v<T, change::AddApprover>) {
          s.approvers[x.key] = Approver{trim_unicode(x.name), time};
        } else if constexpr (std::is_same_v<T, change::RemoveApprover>) {
          s.approvers.erase(x.key);
        } else if constexpr (std::is_same_v<T, change::SetMethods>) {
          s.methods = x.methods;
        }
      },
      change->v);
  if (approved) {
    const auto* a = body->change.get<change::Approved>();
    // Recorded only now, so an approval whose change was refused in an earlier step is not used
    // up.
    record_approval(s, std::move(approval_signature), a->until_ms);
  }
  // 13. Count.
  s.changes += 1;
}

void apply_spent(Agreed& s, const command::Envelope& e) {
  if (!verify_signed_text(e.by, kSpentPrefix, e.body, e.signature)) return;
  auto body = read_spent_body(e.body);
  if (!body) return;
  if (!s.members.contains(e.by)) return;
  // The number must exceed the sender's last one, but gaps are allowed: after 5, both 6 and 9 pass
  // and 5 does not. A sender's first list may carry any number.
  if (auto it = s.spent_lists.find(e.by); it != s.spent_lists.end() && body->n <= it->second)
    return;
  // While no plan is known, any member may report. After that the sender must be a head in at
  // least one of the known plans, not necessarily the newest.
  if (!s.known_plans.empty()) {
    bool head = false;
    for (auto& [v, k] : s.known_plans) head = head || k.heads.contains(e.by);
    if (!head) return;
  }
  s.spent_lists[e.by] = body->n;
  apply_spent_list(s, body->list);
}

void apply_signed_plan(Agreed& s, const command::Envelope& e, const ApplyServices& services) {
  // The signer is named by its canonical id (lower-case hex of the decoded key), so that the
  // spelling of `by` cannot slip past the removed list; it must be a current member.
  auto signer = decode_signer(e.by);
  if (!signer) return;
  const std::string id = signer->text();
  if (s.removed.contains(id) || !s.members.contains(id)) return;
  if (!verify_signed_text(e.by, kPlanPrefix, e.body, e.signature)) return;
  // Set before the plan is looked at, so a correctly signed plan ends the unsigned SetPlan even
  // when apply_plan then ignores it.
  s.plans_signed = true;
  apply_plan(s, e.body, services);
}

void apply_signed_batch(Agreed& s, const command::Envelope& e, const ApplyServices& services) {
  if (s.removed.contains(e.by)) return;
  bool source = false;
  // The signer must be the source of at least one known plan; with none known, every batch is
  // refused.
  for (auto& [v, k] : s.known_plans) source = source || k.source == e.by;
  if (!source) return;
  if (!verify_signed_text(e.by, kLedgerBatchPrefix, e.body, e.signature)) return;
  if (!services.apply_signed_ledger_batch) return;
  // The callback works on a copy, so a batch that fails halfway leaves the state's ledger as it
  // was.
  Ledger ledger = s.ledger;
  if (!services.apply_signed_ledger_batch(ledger, e.body, s.known_plans)) return;
  s.ledger = std::move(ledger);
  s.batches_signed = true;
}

}  // namespace

bool is_address_or_range(std::string_view text) {
  std::string s(text);
  auto slash = s.find('/');
  auto family = platform::numeric_ip_family(slash == std::string::npos ? s : s.substr(0, slash));
  if (!family) return false;
  const int bits = *family == platform::IpFamily::V4 ? 32 : 128;
  if (slash == std::string::npos) return true;
  std::string prefix = s.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3) return false;
  int p = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  return p <= bits;
}

// Cuts space at both ends by whole characters, since a byte-wise cut could split a UTF-8 sequence.
// Text made of spaces alone comes back empty.
std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t n = utf8_scalar_at(s, begin, cp);
    if (!is_unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the last character. For
    // U+3000, stored as E3 80 80, start moves back to E3 and all three bytes are cut.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    char32_t cp;
    utf8_scalar_at(s, start, cp);
    if (!is_unicode_space(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// A stored person wins over the membership token, so a device whose token makes it an
// administrator can be given a lower role. Whoever has neither counts as a User.
Person lookup_person(const Agreed& state, const std::string& id,
                     const std::optional<ClusterId>& cluster_key, const ApplyServices& services) {
  if (auto it = state.people.find(id); it != state.people.end()) return it->second;
  Person p;
  p.role = Role::User;
  auto m = state.members.find(id);
  if (m == state.members.end() || !cluster_key || !services.membership_token) return p;
  auto device = decode_signer(id);
  if (!device) return p;
  auto admin =
      services.membership_token(*cluster_key, NodeId{device->bytes}, m->second, state.revoked);
  // Two tests are needed: whether the token gave an answer at all, and whether that answer is yes.
  if (admin && *admin) p.role = Role::Admin;
  return p;
}

bool may_manage_key(const Agreed& state, const std::string& signer, const std::string& owner,
                    const std::optional<ClusterId>& cluster_key, const ApplyServices& services) {
  Role role = lookup_person(state, signer, cluster_key, services).role;
  // An administrator manages anyone's keys but must be a current member; a developer manages only
  // keys that name them as owner.
  if (state.members.contains(signer) && role == Role::Admin) return true;
  return signer == owner && role == Role::Developer;
}

Approval check_approver(const Agreed& state, const std::string& key, const Change& inner,
                        std::int64_t until_ms, const Bytes& signature, std::int64_t change_time,
                        const std::optional<ClusterId>& cluster_key,
                        const ApplyServices& services) {
  Approval kind = Approval::Refused;
  if (state.approvers.contains(key))
    kind = Approval::Key;
  else if (state.methods.phone && state.members.contains(key) &&
           lookup_person(state, key, cluster_key, services).role == Role::Admin)
    kind = Approval::Phone;
  // An enrolled key is tried before the phone, so a key that fits both counts as Approval::Key and
  // is not held to routine changes.
  if (kind == Approval::Refused) return kind;
  // The wider type keeps t + 600,000 from overflowing near the 64-bit limit. A change at 1,000,000
  // accepts an end from 1,000,000 to 1,600,000, both included, which is a window of ten minutes.
  const __int128 until = until_ms, t = change_time;
  if (until < t || until > t + 600'000) return Approval::Refused;
  if (key.size() != 64 || signature.size() != 64) return Approval::Refused;
  auto text = approval_text(inner, until_ms);
  // approval_text already starts with the prefix and verify_signed_text puts it in front again, so
  // it is taken off here. Left in, it would appear twice and no signature would match.
  auto text_body = std::span<const std::uint8_t>(text).subspan(kApprovalPrefix.size());
  if (!verify_signed_text(key, kApprovalPrefix, text_body, signature)) return Approval::Refused;
  return kind;
}

// Decides what an administrator or a phone approval may do without an enrolled key. Kinds not
// named here are not routine.
bool is_routine_change(const Agreed& state, const Change& change, std::int64_t change_time,
                       const std::optional<ClusterId>& cluster_key, const ApplyServices& services) {
  if (auto p = change.get<change::SetPerson>())
    return p->person.role == lookup_person(state, p->id, cluster_key, services).role;
  if (change.get<change::SetName>() || change.get<change::MeasureAll>()) return true;
  if (auto g = change.get<change::Give>()) {
    // The stored sum belongs to everyday_day, so on another day nothing counts as given yet. With
    // 5,000 a day and 4,200 given, a gift of 800 is routine and one of 801 is not.
    std::uint64_t today = state.everyday_day == day_of(change_time) ? state.everyday_given : 0;
    return sat_add(g->tokens, today) <= state.methods.tokens_a_day;
  }
  // Closing the office API is routine; opening or altering it is not.
  if (auto n = change.get<change::SetApiNetwork>()) return !n->network;
  return false;
}

// No value means no limit, which is the case without a policy or when tokens are earned. A
// department's own figure replaces the general one, even when it is 0.
std::optional<std::uint64_t> daily_limit_milli(const Agreed& state, const std::string& person) {
  if (!state.policy || state.policy->earn) return std::nullopt;
  std::string department;
  if (auto it = state.people.find(person); it != state.people.end())
    department = it->second.department;
  std::uint64_t tokens = state.policy->daily;
  if (auto it = state.policy->departments.find(department); it != state.policy->departments.end())
    tokens = it->second;
  return sat_mul(tokens, 1000);
}

// Used when the services bring no check of their own. Returns the reason for a refusal, or nothing
// if the change is acceptable; kinds without a branch are accepted.
std::optional<std::string> validate_change_basic(const Agreed& state, const Change& change,
                                                 const std::optional<ClusterId>& cluster_key,
                                                 const ApplyServices& services) {
  if (auto p = change.get<change::SetPerson>()) {
    auto [n, control] = count_characters(p->person.department);
    if (n > 60 || control)
      return "a department's name is 60 characters at most, with no control characters";
    if (!p->person.group.empty() && !state.groups.contains(p->person.group)) return "no such group";
  } else if (auto k = change.get<change::AddKey>()) {
    // Counted after trimming, because the name is stored trimmed; a name of spaces alone counts 0
    // and is refused.
    auto [n, control] = count_characters(trim_unicode(k->key.name));
    if (n < 1 || n > 60 || control)
      return "a key's name is 1 to 60 characters, with no control characters";
    for (auto& f : k->key.from)
      if (!is_address_or_range(f))
        return "a key comes from an address or a range, 10.0.5.31 or 10.0.5.0/24";
    // The owner must be a member now and hold the administrator's role, so a stored role alone is
    // not enough.
    if (k->key.system &&
        !(state.members.contains(k->key.owner) &&
          lookup_person(state, k->key.owner, cluster_key, services).role == Role::Admin))
      return "a system's key is an administrator's";
  } else if (auto a = change.get<change::SetApiNetwork>(); a && a->network) {
    const auto& net = *a->network;
    // An empty list fails from the start; otherwise each gateway must be a member.
    bool gateways_ok = !net.gateways.empty();
    for (auto& g : net.gateways) gateways_ok = gateways_ok && state.members.contains(g);
    if (!gateways_ok)
      return "the office API opens on one gateway at least, a member of the cluster";
    bool allowed_ok = !net.allowed.empty();
    for (auto& x : net.allowed) allowed_ok = allowed_ok && is_address_or_range(x);
    if (!allowed_ok)
      return "the office API names the addresses that may call: an address or a range, 10.0.5.0/24";
    // Port 0 passes, as only 1 to 1023 are refused.
    if (net.port >= 1 && net.port <= 1023) return "the office API opens on a port from 1024 on";
  } else if (auto g = change.get<change::SetGroup>()) {
    std::string name = trim_unicode(g->name);
    auto [n, control] = count_characters(name);
    if (n < 1 || n > 40 || control)
      return "a group's name is 1 to 40 characters, with no control characters";
    if (!g->group) {
      // Removing a group that people still belong to would leave them pointing to a group that is
      // gone.
      for (auto& [id, person] : state.people)
        if (person.group == name) return "devices are in the group: move them first";
    }
  } else if (auto policy = change.get<change::SetPolicy>()) {
    if (policy->policy.reserve_percent > 90) return "the reserve is 90 percent at most";
  }
  return std::nullopt;
}

std::string describe_change_basic(const Change& change) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // One sentence per kind for the audit. An Approved change falls to the last branch, which
        // describes the change inside it.
        if constexpr (std::is_same_v<T, change::SetPerson>)
          return "Set the person of " + x.id + " (" + std::string(role_name(x.person.role)) + ")";
        else if constexpr (std::is_same_v<T, change::RemoveMember>)
          return "Removed the member " + x.id;
        else if constexpr (std::is_same_v<T, change::SetName>)
          return "Named the cluster " + trim_unicode(x.name);
        else if constexpr (std::is_same_v<T, change::SetRelays>)
          return "Set the relays";
        else if constexpr (std::is_same_v<T, change::SetAnchors>)
          return "Set the anchors";
        else if constexpr (std::is_same_v<T, change::SetProbation>)
          return "Set the probation of " + x.id;
        else if constexpr (std::is_same_v<T, change::Begin>)
          return "Began signing changes";
        else if constexpr (std::is_same_v<T, change::SetPolicy>)
          return "Set the token policy";
        else if constexpr (std::is_same_v<T, change::Give>)
          return "Gave " + std::to_string(x.tokens) + " tokens to " + x.to;
        else if constexpr (std::is_same_v<T, change::SetGroup>)
          return (x.group ? "Set the group " : "Removed the group ") + trim_unicode(x.name);
        else if constexpr (std::is_same_v<T, change::AddKey>)
          return "Made the API key " + trim_unicode(x.key.name);
        else if constexpr (std::is_same_v<T, change::RevokeKey>)
          return "Revoked the API key " + x.id;
        else if constexpr (std::is_same_v<T, change::SetApiNetwork>)
          return x.network ? "Opened the office API" : "Closed the office API";
        else if constexpr (std::is_same_v<T, change::OfferUpdate>)
          return "Offered the update " + x.offer.version;
        else if constexpr (std::is_same_v<T, change::StopUpdate>)
          return "Stopped the update";
        else if constexpr (std::is_same_v<T, change::UpdateFailed>)
          return x.member + " did not come back on " + x.version;
        else if constexpr (std::is_same_v<T, change::MeasureAll>)
          return "Asked every device to measure itself again";
        else if constexpr (std::is_same_v<T, change::AddApprover>)
          return "Enrolled the approval key " + trim_unicode(x.name);
        else if constexpr (std::is_same_v<T, change::RemoveApprover>)
          return "Removed an approval key";
        else if constexpr (std::is_same_v<T, change::SetMethods>)
          return "Set the approval methods";
        else
          return describe_change_basic(*x.change);
      },
      change.v);
}

void apply_command(Agreed& state, const Command& command,
                   const std::optional<ClusterId>& cluster_key, const ApplyServices& services) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, command::AddMember>) {
          // Without the cluster key the token cannot be checked, so the device is not let in.
          if (!cluster_key || !services.membership_token) return;
          auto device = decode_signer(x.id);
          // decode_signer accepts either case, so the id is used as written for the member's
          // entry.
          if (!device || x.id.size() != 64) return;
          if (!services.membership_token(*cluster_key, NodeId{device->bytes}, x.token,
                                         state.revoked))
            return;
          // Admission lifts an earlier removal, but revoked keeps its token ids, so a device needs
          // a token that still passes the check.
          state.removed.erase(x.id);
          state.members[x.id] = x.token;
        } else if constexpr (std::is_same_v<T, command::RemoveMember>) {
          // Unsigned changes end with the first signed one, after which the count is no longer 0.
          if (state.changes != 0) return;
          remove_member(state, x.id, x.revocation_ids);
        } else if constexpr (std::is_same_v<T, command::SetName>) {
          if (state.changes != 0) return;
          state.name = x.name;
        } else if constexpr (std::is_same_v<T, command::SetRelays>) {
          if (state.changes != 0) return;
          state.relays = x.relays;
        } else if constexpr (std::is_same_v<T, command::SetPlan>) {
          if (state.plans_signed) return;
          apply_plan(state, x.plan, services);
        } else if constexpr (std::is_same_v<T, command::Settle>) {
          // Closed once a signed batch has been applied. As there, the batch works on a copy that
          // is kept only on success.
          if (state.batches_signed || !services.apply_ledger_batch) return;
          Ledger ledger = state.ledger;
          if (services.apply_ledger_batch(ledger, x.batch)) state.ledger = std::move(ledger);
        } else if constexpr (std::is_same_v<T, command::Signed>) {
          apply_signed_change(state, x, cluster_key, services);
        } else if constexpr (std::is_same_v<T, command::Spent>) {
          apply_spent(state, x);
        } else if constexpr (std::is_same_v<T, command::Plan>) {
          apply_signed_plan(state, x, services);
        } else if constexpr (std::is_same_v<T, command::Batch>) {
          apply_signed_batch(state, x, services);
        }
      },
      command.v);
}

}  // namespace tavrin::consensus::state
