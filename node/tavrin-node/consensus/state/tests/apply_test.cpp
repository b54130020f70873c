#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/apply.hpp"

using namespace tavrin;
using namespace tavrin::consensus::state;

namespace {

SigningKey key_from(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return SigningKey::from_seed(seed);
}

ApiKey api_key(const std::string& owner) {
  ApiKey k;
  k.owner = owner;
  k.name = "key";
  k.hash = "ff";
  return k;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Test stand-ins for the neighbouring services, deterministic like the real ones.
// A membership token: one flag byte (1 = administrator) and the cluster key's signature over
// the device key and that flag.
Bytes issue_token(const SigningKey& cluster, const PublicKey& device, bool admin) {
  Bytes msg(device.bytes.begin(), device.bytes.end());
  msg.push_back(admin ? 1 : 0);
  Bytes token{static_cast<std::uint8_t>(admin ? 1 : 0)};
  auto sig = cluster.sign(msg);
  token.insert(token.end(), sig.begin(), sig.end());
  return token;
}

// A plan: a small JSON text with the facts the apply reads.
Bytes plan_bytes(std::uint64_t version, std::uint32_t ring, bool stages,
                 const std::string& source = "", const std::vector<std::string>& heads = {}) {
  nlohmann::json j = {{"version", version},
                      {"ring", ring},
                      {"stages", stages},
                      {"source", source},
                      {"heads", heads}};
  auto s = j.dump();
  return Bytes(s.begin(), s.end());
}

ApplyServices services() {
  ApplyServices s;
  s.membership_token = [](const ClusterId& cluster, const NodeId& device, const Bytes& token,
                          const std::set<std::string>&) -> std::optional<bool> {
    if (token.size() != 65) return std::nullopt;
    Bytes msg(device.bytes.begin(), device.bytes.end());
    msg.push_back(token[0]);
    Bytes body(msg.begin(), msg.end());
    if (!verify_signed_text(cluster.text(), "", body, Bytes(token.begin() + 1, token.end())))
      return std::nullopt;
    return token[0] == 1;
  };
  s.read_plan = [](const Bytes& b) -> std::optional<PlanFacts> {
    auto j = nlohmann::json::parse(b.begin(), b.end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    PlanFacts f;
    f.version = j["version"];
    f.ring = j["ring"];
    f.has_stages = j["stages"];
    f.known.source = j["source"];
    for (auto& h : j["heads"]) f.known.heads.insert(h.get<std::string>());
    return f;
  };
  s.apply_signed_ledger_batch = [](Ledger& l, const Bytes& b,
                                   const std::map<std::uint64_t, Known>&) {
    if (b.empty()) return false;
    l.earned["batch"].requests += b.size();
    return true;
  };
  return s;
}

struct Cluster {
  SigningKey cluster = key_from(1);
  SigningKey admin = key_from(2);      // administrator by token
  SigningKey developer = key_from(3);  // developer by person record
  SigningKey user = key_from(4);       // plain member
  SigningKey outsider = key_from(5);   // never a member
  SigningKey approver = key_from(6);   // enrolled approval key
  ApplyServices svc = services();
  std::optional<ClusterId> ckey = ClusterId{cluster.public_key.bytes};
  Agreed state = empty_cluster_state();

  Cluster() {
    add(admin, true);
    add(developer, false);
    add(user, false);
    state.people[developer.id()] = Person{Role::Developer, "", false, ""};
  }
  void add(const SigningKey& k, bool is_admin) {
    apply(command::AddMember{k.id(), issue_token(cluster, k.public_key, is_admin)});
  }
  void apply(const Command& c) { apply_command(state, c, ckey, svc); }
  // Signs with the current change count and applies; true when the change took effect.
  bool change(const SigningKey& by, const Change& c, std::int64_t time = 1'000) {
    auto before = state.changes;
    apply(sign_change(by, state.changes, c, time));
    return state.changes == before + 1;
  }
};

}  // namespace

TEST(Signing, ChangeTextIsByteExactAndVerifies) {
  auto k = key_from(9);
  auto cmd = sign_change(k, 0, change::Give{"p1", 5}, 1'700'000'000'000);
  auto& s = std::get<command::Signed>(cmd.v);
  const std::string body = R"([0,{"Give":{"to":"p1","tokens":5}},1700000000000])";
  EXPECT_EQ(std::string(s.body.begin(), s.body.end()), body);
  EXPECT_EQ(s.by, k.id());
  EXPECT_EQ(s.signature.size(), 64u);
  auto text = change_signing_text(s.body);
  EXPECT_EQ(std::string(text.begin(), text.end()), "tavrin-change-v1\n" + body);
  EXPECT_TRUE(verify_signed_text(s.by, kChangePrefix, s.body, s.signature));
  EXPECT_TRUE(verify_signed_text(upper(s.by), kChangePrefix, s.body, s.signature));
  // Another kind of text, a changed byte, a space, or a bad key all fail.
  EXPECT_FALSE(verify_signed_text(s.by, kSpentPrefix, s.body, s.signature));
  Bytes spaced = s.body;
  spaced.insert(spaced.begin() + 3, ' ');
  EXPECT_FALSE(verify_signed_text(s.by, kChangePrefix, spaced, s.signature));
  EXPECT_FALSE(verify_signed_text(s.by.substr(1), kChangePrefix, s.body, s.signature));
  EXPECT_FALSE(verify_signed_text(s.by + "0", kChangePrefix, s.body, s.signature));
  EXPECT_FALSE(verify_signed_text(std::string(64, 'f'), kChangePrefix, s.body, s.signature));
  Bytes short_sig(s.signature.begin(), s.signature.end() - 1);
  EXPECT_FALSE(verify_signed_text(s.by, kChangePrefix, s.body, short_sig));

  auto spent = sign_spent(k, 3, {Spent{"a", 2, 5, true}});
  auto& sp = std::get<command::Spent>(spent.v);
  EXPECT_EQ(std::string(sp.body.begin(), sp.body.end()),
            R"([3,[{"asker":"a","tokens":2,"unix_ms":5,"reserve":true}]])");
  EXPECT_TRUE(verify_signed_text(sp.by, kSpentPrefix, sp.body, sp.signature));
  auto fresh = SigningKey::generate();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->id(), k.id());
  auto appr = approval_text(change::Begin{}, -7);
  EXPECT_EQ(std::string(appr.begin(), appr.end()), "tavrin-approval-v1\n[\"Begin\",-7]");
}

TEST(Apply, UnsignedMembershipCommands) {
  Cluster c;
  ASSERT_EQ(c.state.members.size(), 3u);
  // Without the cluster key nothing can be checked, so nobody is let in.
  Agreed bare = empty_cluster_state();
  apply_command(bare,
                command::AddMember{c.user.id(), issue_token(c.cluster, c.user.public_key, false)},
                std::nullopt, c.svc);
  EXPECT_TRUE(bare.members.empty());
  // A token issued to another device, or an id that is not a key, is refused.
  c.apply(command::AddMember{c.outsider.id(), issue_token(c.cluster, c.user.public_key, false)});
  c.apply(command::AddMember{"abc", issue_token(c.cluster, c.user.public_key, false)});
  EXPECT_EQ(c.state.members.size(), 3u);

  c.apply(command::SetName{"  lab  "});
  EXPECT_EQ(c.state.name, "  lab  ");
  c.apply(command::RemoveMember{"ghost", {"r1"}});
  EXPECT_TRUE(c.state.removed.contains("ghost"));
  EXPECT_TRUE(c.state.revoked.contains("r1"));

  ASSERT_TRUE(c.change(c.admin, change::Begin{}));
  EXPECT_EQ(c.state.audit.back().what, "Began signing changes");
  c.apply(command::SetName{"other"});
  c.apply(command::SetRelays{{"r"}});
  EXPECT_EQ(c.state.name, "  lab  ");
  EXPECT_TRUE(c.state.relays.empty());
  // AddMember stays open after the switch and takes the id out of `removed`.
  c.apply(command::RemoveMember{c.user.id(), {}});  // ignored now
  EXPECT_TRUE(c.state.members.contains(c.user.id()));
  c.state.removed.insert(c.outsider.id());
  c.add(c.outsider, false);
  EXPECT_TRUE(c.state.members.contains(c.outsider.id()));
  EXPECT_FALSE(c.state.removed.contains(c.outsider.id()));
}

TEST(Apply, RightsTable) {
  struct Case {
    const char* what;
    int signer;  // 0 admin, 1 developer, 2 user, 3 removed admin, 4 admin upper-case
    int change;  // 0 SetName, 1 own key, 2 someone else's key, 3 UpdateFailed
    bool applied;
  } cases[] = {
      {"admin names", 0, 0, true},
      {"developer names", 1, 0, false},
      {"user names", 2, 0, false},
      {"removed admin names", 3, 0, false},
      {"upper-case admin names", 4, 0, true},
      {"admin adds any key", 0, 2, true},
      {"developer adds own key", 1, 1, true},
      {"developer adds other key", 1, 2, false},
      {"user adds own key", 2, 1, false},
      {"member reports failed update", 2, 3, true},
      {"removed reports failed update", 3, 3, false},
  };
  for (auto& tc : cases) {
    Cluster c;
    SigningKey removed = key_from(7);
    c.add(removed, true);
    c.apply(command::RemoveMember{removed.id(), {}});
    c.state.update = Rollout{Offer{"2", "", {}, 1}, 0, false};
    const SigningKey& by = tc.signer == 0 || tc.signer == 4 ? c.admin
                           : tc.signer == 1                 ? c.developer
                           : tc.signer == 2                 ? c.user
                                                            : removed;
    std::string owner = tc.change == 1            ? by.id()
                        : c.admin.id() == by.id() ? c.user.id()
                                                  : c.admin.id();
    Change ch = tc.change == 0   ? Change(change::SetName{" new "})
                : tc.change == 3 ? Change(change::UpdateFailed{by.id(), "2"})
                                 : Change(change::AddKey{"k1", api_key(owner)});
    auto cmd = sign_change(by, c.state.changes, ch, 42);
    if (tc.signer == 4) std::get<command::Signed>(cmd.v).by = upper(by.id());
    Agreed before = c.state;
    c.apply(cmd);
    bool applied = c.state.changes == 1;
    EXPECT_EQ(applied, tc.applied) << tc.what;
    if (!applied) {
      EXPECT_EQ(c.state, before) << tc.what;
      continue;
    }
    EXPECT_EQ(c.state.audit.back().by, by.id())
        << tc.what;  // lower case, whatever `by` looked like
    EXPECT_EQ(c.state.audit.back().unix_ms, 42);
    if (tc.change == 0) {
      EXPECT_EQ(c.state.name, "new");
    }
    if (tc.change == 3) {
      EXPECT_TRUE(c.state.update->stopped);
    }
  }
}

TEST(Apply, OrderBodyFormsAndEffects) {
  Cluster c;
  // Two changes signed with the same count: only the first applies.
  auto a = sign_change(c.admin, 0, change::SetName{"a"}, 1);
  auto b = sign_change(c.admin, 0, change::SetName{"b"}, 2);
  c.apply(a);
  c.apply(b);
  EXPECT_EQ(c.state.name, "a");
  // A two-element body applies with change time 0.
  std::string body = "[1," + change_json(change::MeasureAll{}) + "]";
  c.apply(command::Signed{sign_envelope(c.admin, kChangePrefix, Bytes(body.begin(), body.end()))});
  EXPECT_EQ(c.state.changes, 2u);
  c.state.measure_since_ms = 5;
  ASSERT_TRUE(c.change(c.admin, change::MeasureAll{}, 77));
  EXPECT_EQ(c.state.measure_since_ms, 77);

  ASSERT_TRUE(c.change(c.admin, change::SetGroup{" g ", Group{{1}, {}}}));
  EXPECT_TRUE(c.state.groups.contains("g"));
  ASSERT_TRUE(
      c.change(c.admin, change::SetPerson{c.user.id(), Person{Role::User, " ops ", false, "g"}}));
  EXPECT_EQ(c.state.people[c.user.id()].department, "ops");
  EXPECT_FALSE(c.change(c.admin, change::SetGroup{"g", std::nullopt}));  // devices are still in it
  EXPECT_FALSE(c.change(c.admin, change::SetPolicy{Policy{false, 10, {}, 91}}));
  ASSERT_TRUE(c.change(c.admin, change::Give{"p", 18446744073709551615ull}));
  EXPECT_EQ(c.state.accounts["p"].given_milli, 18446744073709551615ull);
  ASSERT_TRUE(c.change(c.admin, change::SetProbation{"m", 5}));
  ASSERT_TRUE(c.change(c.admin, change::SetProbation{"m", 0}));
  EXPECT_TRUE(c.state.probation.empty());
  ASSERT_TRUE(c.change(c.admin, change::AddApprover{"k", " phone "}, 99));
  EXPECT_EQ(c.state.approvers["k"], (Approver{"phone", 99}));

  // The audit keeps the newest 10,000 entries.
  c.state.audit.assign(kMaxAudit, Entry{1, "x", "old"});
  c.state.audit.front().what = "oldest";
  c.state.approvers.clear();
  ASSERT_TRUE(c.change(c.admin, change::SetName{"z"}));
  EXPECT_EQ(c.state.audit.size(), kMaxAudit);
  EXPECT_EQ(c.state.audit.front().what, "old");
}

TEST(Apply, ApprovalsAndRoutineGifts) {
  Cluster c;
  ASSERT_TRUE(c.change(c.admin, change::AddApprover{c.approver.id(), "app"}));
  // With an approver enrolled and the system lock on, an administrator alone may make routine
  // gifts up to the daily amount, and nothing else.
  const std::int64_t day = 86'400'000 * 20'000ll;
  ASSERT_TRUE(c.change(c.admin, change::Give{"p", 3'000}, day + 1));
  EXPECT_EQ(c.state.everyday_given, 3'000u);
  EXPECT_FALSE(c.change(c.admin, change::Give{"p", 2'001}, day + 2));
  ASSERT_TRUE(c.change(c.admin, change::Give{"p", 2'000}, day + 3));
  ASSERT_TRUE(c.change(c.admin, change::Give{"p", 5'000}, day + 86'400'000));  // a new day
  EXPECT_EQ(c.state.everyday_given, 5'000u);
  EXPECT_FALSE(c.change(c.admin, change::SetPolicy{Policy{}}));

  // A key approval carries a change that needs one; its window is at most 600,000 ms.
  Change inner = change::SetPolicy{Policy{false, 10, {}, 5}};
  auto approve = [&](std::int64_t until, const SigningKey& k) {
    return make_approved(inner, k.id(), until, k.sign(approval_text(inner, until)));
  };
  EXPECT_FALSE(
      c.change(c.user, approve(601'001, c.approver), 1'000));  // signer unrelated, too late
  EXPECT_FALSE(c.change(c.user, approve(999, c.approver), 1'000));
  ASSERT_TRUE(c.change(c.user, approve(601'000, c.approver), 1'000));
  EXPECT_EQ(c.state.policy->daily, 10u);
  EXPECT_EQ(c.state.audit.back().by, "key:" + c.approver.id());
  // A signature over the change written with a space is not the approval text.
  auto text = approval_text(inner, 2'000);
  std::string spaced(text.begin(), text.end());
  spaced.insert(spaced.find(',') + 1, " ");
  auto bad = make_approved(inner, c.approver.id(), 2'000, c.approver.sign(as_bytes(spaced)));
  EXPECT_FALSE(c.change(c.user, bad, 1'000));
  // A nested approval is refused.
  auto nested = make_approved(approve(2'000, c.approver), c.approver.id(), 2'000, {});
  EXPECT_FALSE(c.change(c.user, nested, 1'000));
  // A phone approval counts only for routine changes, and only while phones may confirm.
  c.state.methods.phone = true;
  Change name = change::SetName{"by phone"};
  auto phone = make_approved(name, c.admin.id(), 1'500, c.admin.sign(approval_text(name, 1'500)));
  ASSERT_TRUE(c.change(c.user, phone, 1'000));
  EXPECT_EQ(c.state.audit.back().by, "phone:" + c.admin.id());
  auto phone_policy =
      make_approved(inner, c.admin.id(), 1'500, c.admin.sign(approval_text(inner, 1'500)));
  EXPECT_FALSE(c.change(c.user, phone_policy, 1'000));
  // The cluster key may sign anything.
  ASSERT_TRUE(c.change(c.cluster, change::SetMethods{Methods{false, false, 1}}));
}

TEST(Apply, AnApprovalIsUsedOnceAndHandedInByAMember) {
  Cluster c;
  ASSERT_TRUE(c.change(c.admin, change::AddApprover{c.approver.id(), "app"}));
  Change give = change::Give{"p", 9'000};  // over the day's allowance: it needs the key app
  auto approve = [&](const Change& inner, std::int64_t until) {
    return make_approved(inner, c.approver.id(), until,
                         c.approver.sign(approval_text(inner, until)));
  };
  const auto approval = approve(give, 500'000);
  // Someone outside the cluster cannot hand in a good approval.
  EXPECT_FALSE(c.change(c.outsider, approval, 1'000));
  ASSERT_TRUE(c.change(c.user, approval, 1'000));
  EXPECT_EQ(c.state.accounts["p"].given_milli, 9'000'000u);
  EXPECT_EQ(c.state.used_approvals.size(), 1u);
  // Handing it in again, by anyone and at any time inside its window, is refused.
  EXPECT_FALSE(c.change(c.user, approval, 2'000));
  EXPECT_FALSE(c.change(c.admin, approval, 400'000));
  EXPECT_EQ(c.state.accounts["p"].given_milli, 9'000'000u);
  // A fresh approval of the same change goes.
  ASSERT_TRUE(c.change(c.user, approve(give, 500'001), 1'000));
  EXPECT_EQ(c.state.accounts["p"].given_milli, 18'000'000u);
  // Once older records are dropped, an approval that ends by then counts as used.
  c.state.approvals_spent_until = 700'000;
  EXPECT_FALSE(c.change(c.user, approve(give, 700'000), 650'000));
  ASSERT_TRUE(c.change(c.user, approve(give, 700'001), 650'000));
  // The record survives the state's text.
  auto back = parse_agreed_json(agreed_to_json(c.state));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->used_approvals, c.state.used_approvals);
  EXPECT_EQ(back->approvals_spent_until, 700'000);
}

TEST(Apply, PlansBatchesAndSpentLists) {
  Cluster c;
  const std::string head = c.user.id();
  // Unsigned plans serve until the first signed one.
  c.apply(command::SetPlan{plan_bytes(1, 0, true, c.admin.id(), {head})});
  EXPECT_TRUE(c.state.known_plans.contains(1));
  c.apply(command::SetPlan{plan_bytes(70'000, 0, true)});
  EXPECT_FALSE(c.state.known_plans.contains(70'000));
  c.apply(command::SetPlan{plan_bytes(65'537, 0, true, c.admin.id(), {head})});
  EXPECT_TRUE(c.state.known_plans.contains(65'537));
  c.apply(command::SetPlan{plan_bytes(3, 3, true)});
  EXPECT_TRUE(c.state.rings.contains(3));
  c.apply(command::SetPlan{plan_bytes(4, 3, false)});
  EXPECT_FALSE(c.state.rings.contains(3));
  c.apply(command::SetPlan{plan_bytes(4, 2, true)});  // version already known from ring 3
  EXPECT_FALSE(c.state.rings.contains(2));

  // A removed member cannot sign plans, whatever case its key is written in; a non-member neither.
  SigningKey gone = key_from(8);
  c.add(gone, false);
  c.apply(command::RemoveMember{gone.id(), {}});
  auto plan = sign_plan(gone, plan_bytes(65'538, 0, true));
  std::get<command::Plan>(plan.v).by = upper(gone.id());
  c.apply(plan);
  c.apply(sign_plan(c.outsider, plan_bytes(65'538, 0, true)));
  EXPECT_FALSE(c.state.plans_signed);
  c.apply(sign_plan(c.admin, plan_bytes(65'538, 0, true, c.admin.id(), {head})));
  EXPECT_TRUE(c.state.plans_signed);
  EXPECT_TRUE(c.state.known_plans.contains(65'538));
  c.apply(command::SetPlan{plan_bytes(65'539, 0, true)});
  EXPECT_FALSE(c.state.known_plans.contains(65'539));

  // Batches only from a plan's source.
  c.apply(sign_ledger_batch(c.user, {1, 2}));
  EXPECT_FALSE(c.state.batches_signed);
  c.apply(sign_ledger_batch(c.admin, {1, 2}));
  EXPECT_TRUE(c.state.batches_signed);
  EXPECT_EQ(c.state.ledger.earned["batch"].requests, 2u);

  // Spent lists: from a head, numbered upwards, with daily limits.
  c.state.policy = Policy{false, 10, {}, 0};
  const std::int64_t day = 86'400'000 * 19'000ll;
  c.apply(sign_spent(c.admin, 1, {Spent{"p", 1, day, false}}));  // not a head
  EXPECT_TRUE(c.state.usage.empty());
  c.apply(sign_spent(
      c.user, 1,
      {Spent{"p", 8, day, false}, Spent{"p", 5, day + 1, false}, Spent{"r", 2, day, true}}));
  EXPECT_EQ(c.state.accounts["p"].spent_today_milli, 13'000u);
  EXPECT_EQ(c.state.accounts["p"].beyond_milli, 3'000u);
  EXPECT_EQ(c.state.reserve_spent_milli, 2'000u);
  EXPECT_FALSE(c.state.accounts.contains("r"));
  EXPECT_EQ(c.state.usage[19'000]["p"], 13u);
  c.apply(sign_spent(c.user, 1, {Spent{"p", 1, day, false}}));  // same number: ignored
  EXPECT_EQ(c.state.usage[19'000]["p"], 13u);
  c.apply(sign_spent(c.user, 5, {Spent{"p", 5, day + 86'400'000, false}}));
  EXPECT_EQ(c.state.accounts["p"].spent_today_milli, 5'000u);
  EXPECT_EQ(c.state.accounts["p"].beyond_milli, 3'000u);
  EXPECT_EQ(c.state.spent_lists[head], 5u);

  // Counts near the top stay at the top instead of wrapping to small numbers.
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  const std::int64_t later = day + 2 * 86'400'000ll;
  c.apply(
      sign_spent(c.user, 6,
                 {Spent{"q", kTop - 1, later, false}, Spent{"q", 5, later, false},
                  Spent{"r", kTop / 2 + 1, later, true}, Spent{"r", kTop / 2 + 1, later, true}}));
  EXPECT_EQ(c.state.usage[19'002]["q"], kTop);
  EXPECT_EQ(c.state.usage[19'002]["r"], kTop);
  EXPECT_EQ(c.state.accounts["q"].spent_milli, kTop);
  EXPECT_EQ(c.state.accounts["q"].spent_today_milli, kTop);
  EXPECT_EQ(c.state.reserve_spent_milli, kTop);
}

TEST(Apply, SameLogGivesIdenticalStates) {
  // A long random log of valid, invalid and out-of-order commands, applied on two members.
  Cluster c;
  std::mt19937_64 rng(20240611);
  const SigningKey* signers[] = {&c.admin, &c.developer, &c.user, &c.outsider, &c.cluster};
  std::vector<Command> log;
  Agreed shadow = c.state;  // tracks the change count the signers expect
  for (int i = 0; i < 600; ++i) {
    const SigningKey& by = *signers[rng() % 5];
    std::int64_t time = static_cast<std::int64_t>(rng() % 400) * 43'200'000;
    std::uint64_t n = shadow.changes + (rng() % 8 == 0 ? 1 : 0);
    Change ch;
    switch (rng() % 9) {
      case 0: ch = change::SetName{"n" + std::to_string(rng() % 50)}; break;
      case 1: ch = change::Give{"p" + std::to_string(rng() % 4), rng() % 3000}; break;
      case 2:
        ch = change::SetPerson{c.user.id(), Person{static_cast<Role>(rng() % 3), "d", false, ""}};
        break;
      case 3: ch = change::AddKey{"k" + std::to_string(rng() % 5), api_key(by.id())}; break;
      case 4: ch = change::RevokeKey{"k" + std::to_string(rng() % 5)}; break;
      case 5: ch = change::MeasureAll{}; break;
      case 6: ch = change::SetPolicy{Policy{false, rng() % 20, {}, 10}}; break;
      case 7: ch = change::SetProbation{"m", static_cast<std::int64_t>(rng() % 3)}; break;
      default: ch = change::OfferUpdate{Offer{"v" + std::to_string(rng() % 3), "", {}, 1}}; break;
    }
    Command cmd;
    switch (rng() % 4) {
      case 0:
        cmd =
            sign_spent(by, rng() % 20,
                       {Spent{"p" + std::to_string(rng() % 4), rng() % 50, time, rng() % 2 == 0}});
        break;
      case 1:
        cmd = command::SetPlan{plan_bytes(rng() % 40, static_cast<std::uint32_t>(rng() % 3),
                                          rng() % 2 == 0, by.id(), {c.user.id()})};
        break;
      default: cmd = sign_change(by, n, ch, time); break;
    }
    apply_command(shadow, cmd, c.ckey, c.svc);
    log.push_back(std::move(cmd));
  }
  Agreed first = c.state, second = c.state;
  for (auto& cmd : log) apply_command(first, cmd, c.ckey, c.svc);
  for (auto& cmd : log) {
    // The second member reads every command back from its log text first.
    auto back = parse_command(command_json(cmd));
    ASSERT_TRUE(back);
    apply_command(second, *back, c.ckey, c.svc);
  }
  EXPECT_GT(first.changes, 50u);
  EXPECT_EQ(agreed_to_json(first), agreed_to_json(second));
  EXPECT_EQ(first, shadow);
}
