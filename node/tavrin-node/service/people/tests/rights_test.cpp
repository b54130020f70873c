// People and rights lookups over small clusters with real keys and membership tokens.
#include "tavrin/service/people/rights.hpp"

#include <gtest/gtest.h>

#include "cluster_fixture.hpp"
#include "tavrin/service/people/ids.hpp"

namespace tavrin::service::people {
namespace {

using namespace fixture;
using consensus::state::Role;
namespace change = consensus::state::change;

// Builds a whole record, so tests can compare a person with == and notice an unexpected
// department, group or reserve mark.
Person person(Role role, std::string department = "", std::string group = "") {
  return Person{.role = role,
                .department = std::move(department),
                .reserve = false,
                .group = std::move(group)};
}

// Checks role and administrator's rights side by side. They differ in one row, the person record
// of a non-member, where the role is Admin but is_admin is false.
TEST(Rights, LookupPersonByRecordTokenAndKey) {
  Cluster c;
  const Device admin = c.join(kAdminRights);
  const Device user = c.join(kUserRights);
  const Device revoked = c.join(kAdminRights);
  // The member and its token stay in the state; only the revocation ids are added. The lower role
  // therefore comes from the revocation check, not from a missing member.
  c.revoke(revoked);
  const Device stranger = Cluster::device();  // holds a person record, is no member
  c.state.people[stranger.id] = person(Role::Admin, "sales");
  // Joining first makes the device a member; its token is then replaced by one issued to the
  // administrator's device. That token is genuine and carries Admin, so only the mismatch of
  // devices can reject it.
  const Device wrong_device = c.join({});
  c.state.members[wrong_device.id] =
      c.token(admin, kAdminRights);  // a token issued to another device
  // Each Cluster generates its own key, so this token names the right device but was issued under
  // a key that the lookup does not use.
  Cluster other;
  const Device foreign = c.join({});
  c.state.members[foreign.id] =
      other.token(foreign, kAdminRights);  // issued under another cluster key
  const std::string short_id = "abc123";
  c.state.members[short_id] = c.token(admin, kAdminRights);

  struct Case {
    const char* what;
    std::string id;
    bool with_key;
    Role role;
    bool admin;
  } cases[] = {
      {"admin token, with the key", admin.id, true, Role::Admin, true},
      {"admin token, without the key", admin.id, false, Role::User, false},
      {"node and user rights only", user.id, true, Role::User, false},
      {"revoked token", revoked.id, true, Role::User, false},
      {"token of another device", wrong_device.id, true, Role::User, false},
      {"token of another cluster", foreign.id, true, Role::User, false},
      {"record of a non-member", stranger.id, true, Role::Admin, false},
      {"id that is not 64 hex digits", short_id, true, Role::User, false},
      {"unknown id", Cluster::device().id, true, Role::User, false},
  };
  for (const auto& k : cases) {
    // Without the cluster key no token can be checked, so even a genuine administrator's token
    // gives only the User role.
    const std::optional<ClusterId> key =
        k.with_key ? std::optional<ClusterId>(c.id()) : std::nullopt;
    EXPECT_EQ(people::lookup_person(c.state, k.id, key).role, k.role) << k.what;
    EXPECT_EQ(is_admin(c.state, k.id, key), k.admin) << k.what;
  }
  EXPECT_EQ(people::lookup_person(c.state, stranger.id, c.id()).department, "sales");
}

// The token says Admin and the record says User, and the record decides. A member without a record
// gets the plain User role with empty department and group, never Developer.
TEST(Rights, PersonRecordWinsOverTokenAndIsNeverInventedAsDeveloper) {
  Cluster c;
  const Device admin = c.join(kAdminRights);
  c.state.people[admin.id] = person(Role::User, "ops", "gpu");
  EXPECT_EQ(people::lookup_person(c.state, admin.id, c.id()), person(Role::User, "ops", "gpu"));
  EXPECT_FALSE(is_admin(c.state, admin.id, c.id()));
  const Device plain = c.join(kUserRights);
  const Person p = people::lookup_person(c.state, plain.id, c.id());
  EXPECT_EQ(p, person(Role::User));
}

TEST(Rights, LeavesNoAdmin) {
  Cluster c;
  const Device first = c.join(kAdminRights);
  const Device user = c.join(kUserRights);
  // The first device is the only administrator here, so its leaving is the one case that answers
  // true.
  EXPECT_TRUE(leaves_no_admin(c.state, first.id, c.id()));
  EXPECT_FALSE(leaves_no_admin(c.state, user.id, c.id()));
  EXPECT_FALSE(leaves_no_admin(c.state, Cluster::device().id, c.id()));

  // This device's token has no Admin right; the record alone makes it an administrator. With two
  // of them, either may leave.
  const Device second = c.join(kUserRights);
  c.state.people[second.id] = person(Role::Admin);
  EXPECT_FALSE(leaves_no_admin(c.state, first.id, c.id()));
  EXPECT_FALSE(leaves_no_admin(c.state, second.id, c.id()));

  // No administrator at all: a user still leaves nothing behind.
  Cluster plain;
  const Device only_user = plain.join(kUserRights);
  EXPECT_FALSE(leaves_no_admin(plain.state, only_user.id, plain.id()));
}

TEST(Rights, WithinDailyTokens) {
  Cluster c;
  const Device user = c.join(kUserRights);
  c.state.people[user.id] = person(Role::User, "", "a");
  c.state.methods.tokens_a_day = 100;
  constexpr std::int64_t kDay = 86'400'000;
  // Five milliseconds into day 20000, so in the table 20'000 is today and 19'999 is yesterday.
  const std::int64_t now = 20'000 * kDay + 5;

  struct Case {
    const char* what;
    Change change;
    std::int64_t everyday_day;
    // What was already given on everyday_day. It counts against the allowance of 100 only when
    // that day is today: 90 from yesterday still allows 100, while 90 from today allows 10 but not
    // 11. For the largest gift, a wrapping sum with 90 would come to 89 and pass, so the row needs
    // a saturating one.
    std::uint64_t everyday_given;
    bool within;
  } cases[] = {
      {"a gift of exactly the allowance on a fresh day", change::Give{user.id, 100}, 19'999, 90,
       true},
      {"one token more", change::Give{user.id, 101}, 19'999, 0, false},
      {"today's gifts and this one within", change::Give{user.id, 10}, 20'000, 90, true},
      {"today's gifts and this one beyond", change::Give{user.id, 11}, 20'000, 90, false},
      {"gifts saturate rather than wrap", change::Give{user.id, UINT64_MAX}, 20'000, 90, false},
      {"a person moved to another group", change::SetPerson{user.id, person(Role::User, "x", "b")},
       0, 0, true},
      {"a user made a developer", change::SetPerson{user.id, person(Role::Developer)}, 0, 0, false},
      {"a new name", change::SetName{"n"}, 0, 0, true},
      {"measuring all", change::MeasureAll{}, 0, 0, true},
      {"closing the office API", change::SetApiNetwork{std::nullopt}, 0, 0, true},
      {"opening the office API", change::SetApiNetwork{consensus::state::ApiNetwork{}}, 0, 0,
       false},
      {"a policy", change::SetPolicy{}, 0, 0, false},
  };
  for (auto& k : cases) {
    // The rows share one state, so both values are set anew for each and no row depends on the one
    // before.
    c.state.everyday_day = k.everyday_day;
    c.state.everyday_given = k.everyday_given;
    EXPECT_EQ(within_daily_tokens(c.state, k.change, now, c.id()), k.within) << k.what;
  }
}

// Sets up one change to approve and three possible signers: an administrator's device, an ordinary
// member, and a key app that is enrolled as approver but is no member. The order of the fields
// matters, because the devices join the cluster declared above them and the change uses the user's
// id.
struct Approval {
  Cluster c;
  Device admin = c.join(kAdminRights);
  Device user = c.join(kUserRights);
  Device key_app = Cluster::device();
  Change change = change::Give{user.id, 5};
  std::int64_t now = 1'800'000'000'000;

  Approval() { c.state.approvers[key_app.id] = consensus::state::Approver{"laptop key", 1}; }

  // The signed text covers both the change and the end time, so a signature fits only that pair.
  static Bytes sign(const Device& by, const Change& ch, std::int64_t until) {
    return by.key.sign(consensus::state::approval_text(ch, until));
  }
  // Always presents this fixture's own change, so a signature made over another change has to
  // fail.
  ApprovalSource check(const Device& by, std::int64_t until, const Bytes& signature) {
    return people::check_approver(c.state, by.id, change, until, signature, now, c.id());
  }
};

TEST(Rights, CheckApproverWindowAndSignature) {
  Approval a;
  struct Case {
    const char* what;
    // Milliseconds from now to the end of the approval. Both limits are included: 0 and 600'000
    // pass, while -1 and 600'001 are refused.
    std::int64_t until_offset;
    ApprovalSource source;
  } cases[] = {
      {"ends now", 0, ApprovalSource::KeyApp},
      {"ends in ten minutes", 600'000, ApprovalSource::KeyApp},
      {"ends a millisecond too late", 600'001, ApprovalSource::Refused},
      {"ended a millisecond ago", -1, ApprovalSource::Refused},
  };
  for (const auto& k : cases) {
    // Each row signs its own end time, so the signature is right every time and only the window
    // can cause a refusal.
    const std::int64_t until = a.now + k.until_offset;
    EXPECT_EQ(a.check(a.key_app, until, Approval::sign(a.key_app, a.change, until)), k.source)
        << k.what;
  }
  // A second ahead lies well inside the window, so the refusals below come from the signature
  // alone.
  const std::int64_t until = a.now + 1000;
  Bytes good = Approval::sign(a.key_app, a.change, until);
  Bytes short_sig(good.begin(), good.end() - 1);
  Bytes long_sig = good;
  long_sig.push_back(0);
  Bytes flipped = good;
  // One changed bit keeps the length at 64 bytes, so this case gets past a length check and has to
  // fail in the verification itself.
  flipped[10] ^= 1;
  EXPECT_EQ(a.check(a.key_app, until, short_sig), ApprovalSource::Refused);
  EXPECT_EQ(a.check(a.key_app, until, long_sig), ApprovalSource::Refused);
  EXPECT_EQ(a.check(a.key_app, until, flipped), ApprovalSource::Refused);
  // Signed for another change or another end.
  EXPECT_EQ(a.check(a.key_app, until, Approval::sign(a.key_app, change::Give{a.user.id, 6}, until)),
            ApprovalSource::Refused);
  // The signature is genuine but was made for an end one millisecond later than the one presented.
  EXPECT_EQ(a.check(a.key_app, until, Approval::sign(a.key_app, a.change, until + 1)),
            ApprovalSource::Refused);
}

TEST(Rights, CheckApproverSources) {
  Approval a;
  const std::int64_t until = a.now + 1000;
  // Every device signs correctly and in time, so the results below depend only on who signs and
  // which methods are on.
  auto by = [&](const Device& d) { return a.check(d, until, Approval::sign(d, a.change, until)); };

  a.c.state.methods.phone = false;
  EXPECT_EQ(by(a.admin), ApprovalSource::Refused)
      << "an administrator's device without the phone method";
  a.c.state.methods.phone = true;
  EXPECT_EQ(by(a.admin), ApprovalSource::AdminDevice);
  EXPECT_EQ(by(a.user), ApprovalSource::Refused) << "a member that is no administrator";
  // The record gives the Admin role, but the device never joined. The phone method is on here, so
  // only the missing membership can refuse it.
  const Device outsider = Cluster::device();
  a.c.state.people[outsider.id] = Person{.role = Role::Admin};
  EXPECT_EQ(by(outsider), ApprovalSource::Refused) << "an administrator's record of a non-member";

  // An administrator's device that is enrolled too counts as a key app, with the phone off.
  a.c.state.methods.phone = false;
  // The same device was refused above with the phone off. Enrolment is the only thing that has
  // changed, so it alone makes the approval count.
  a.c.state.approvers[a.admin.id] = consensus::state::Approver{"also a key", 2};
  EXPECT_EQ(by(a.admin), ApprovalSource::KeyApp);
}

// No cluster state or current time is involved, so an end time of 42 is accepted as long as the
// signature matches it.
TEST(Rights, VerifyApproval) {
  const Device d = Cluster::device();
  const Change ch = change::SetName{"office"};
  const Bytes sig = d.key.sign(consensus::state::approval_text(ch, 42));
  EXPECT_TRUE(verify_approval(d.id, ch, 42, sig));
  // Only the end time differs, which shows that it is part of the signed text.
  EXPECT_FALSE(verify_approval(d.id, ch, 43, sig));
  EXPECT_FALSE(verify_approval(d.id.substr(0, 62), ch, 42, sig));
  EXPECT_FALSE(verify_approval("not hex", ch, 42, sig));
  // A well-formed key that did not make the signature, unlike the two malformed ids above.
  EXPECT_FALSE(verify_approval(Cluster::device().id, ch, 42, sig));
}

TEST(Ids, HexTextAndPublicKeys) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x10};
  // Two lower-case digits for each byte, with leading zeros kept: 0x00 becomes "00", not "0".
  EXPECT_EQ(bytes_to_hex(bytes), "00ab10");
  EXPECT_EQ(bytes_to_hex({}), "");
  const Device d = Cluster::device();
  // A device's id is the text form of its public key, so parsing must give back the same key.
  EXPECT_EQ(parse_public_key_hex(d.id), d.key.public_key);
  // One digit short, two digits too many and a letter outside the hexadecimal digits each give no
  // value.
  EXPECT_FALSE(parse_public_key_hex(d.id.substr(0, 63)));
  EXPECT_FALSE(parse_public_key_hex(d.id + "00"));
  EXPECT_FALSE(parse_public_key_hex(std::string(64, 'z')));
  // The length and the digits are right here, so the refusal has to come from the check of the
  // point itself.
  EXPECT_FALSE(parse_public_key_hex(std::string(64, '0'))) << "a point of small order";
  EXPECT_EQ(role_word(Role::Admin), "admin");
  EXPECT_EQ(role_word(Role::Developer), "developer");
  EXPECT_EQ(role_word(Role::User), "user");
}

}  // namespace
}  // namespace tavrin::service::people
