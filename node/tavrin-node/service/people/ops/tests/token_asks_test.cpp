// Asks for more tokens and leaving requests for later: the checks of an ask, a computer's answers
// to the token questions, and a phone's side against computers on loopback that answer as told.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "lone_people.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/network/router.hpp"
#include "tavrin/service/log/presence.hpp"
#include "tavrin/service/people/people_change.hpp"
#include "tavrin/service/people/phone_path.hpp"
#include "tavrin/service/people/refusal.hpp"
#include "tavrin/service/people/rights.hpp"
#include "tavrin/service/people/token_asks.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::people;
using tavrin::api::Answer;
namespace cs = tavrin::consensus::state;
namespace slog = tavrin::service::log;

namespace {

using Answers = std::vector<std::deque<std::string>>;
// The answers of each computer, in the order the phone asks them.
Answers said(std::initializer_list<std::initializer_list<std::string_view>> lists) {
  // Each inner list is the queue of one computer, matched by position. An empty outer list means
  // no computers at all, which differs from a computer whose queue has run dry.
  Answers out;
  for (const auto& list : lists) {
    out.emplace_back();
    for (auto a : list) out.back().emplace_back(a);
  }
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// check_token_ask gives back the cleaned reason or the sentence of the refusal. 0 and 10,000,001
// tokens fall just outside the range, and an empty reason is taken.
TEST(TokenAsk, ChecksTokensAndCleansTheReason) {
  struct Case {
    std::uint64_t tokens;
    std::string reason;
    std::expected<std::string, std::string> want;
  };
  // Tells counting characters from counting bytes: a limit of 200 bytes would refuse this string
  // at 400.
  const std::string e200 = repeat("\xc3\xa9", 200);  // 200 characters, 400 bytes
  const std::vector<Case> cases{
      {0, "plenty", std::unexpected("ask for some tokens")},
      {10'000'000, "", std::string()},
      {10'000'001, "x", std::unexpected("ask for 10 000 000 tokens at most")},
      {5, "  " + e200 + " \n", e200},
      {5, e200 + "e", std::unexpected("a reason is 200 characters at most")},
      {5, " for\tthe\nreport ", std::string("for the report")},
      {5, "next\xc2\x85line\x7f", std::string("next line ")},  // U+0085 and U+007F inside
      {5, repeat("a", 199) + "\t", repeat("a", 199)},          // trimmed before it is counted
      {5, repeat("a", 199) + "\x01" + "b", std::unexpected("a reason is 200 characters at most")},
  };
  // Blanks at the ends are trimmed, and a control character inside becomes a space. The closing
  // U+007F is no blank, so it turns into a space that stays. 199 letters with a control character
  // and a "b" make 201 characters and are refused, though dropping the control character would
  // have left 200.
  for (const auto& c : cases) EXPECT_EQ(check_token_ask(c.tokens, c.reason), c.want) << c.reason;
}

// A computer's list and a snapshot with an administrator, a user and (unless told otherwise) a
// policy.
struct Computer {
  network::NodeKey key = network::NodeKey::generate();
  DeviceTable devices{"devices"};
  // Members are initialised in the order of declaration, and this one uses key and devices, so it
  // must stay below them.
  std::shared_ptr<People> people = lone::concern(lone::handles(key, devices));
  std::string admin = std::string(64, 'a'), user = std::string(64, 'b'),
              outsider = std::string(64, 'c');
  cs::Agreed snapshot;
  Computer() {
    snapshot.members[admin] = {};
    snapshot.members[user] = {};
    snapshot.people[admin] = cs::Person{cs::Role::Admin, "", false, ""};
    snapshot.people[outsider] = cs::Person{cs::Role::Admin, "", false, ""};  // no member any more
    snapshot.policy = cs::Policy{};
  }
  // Puts the question straight to the answering function, with the caller as an argument and no
  // connection between. The result is compared as JSON text, so the order of its keys counts.
  std::string answer(std::string_view caller, std::string_view question) {
    return answer_token_question(people->parts(), snapshot, caller, question).dump();
  }
};

TEST(TokenQuestion, AComputerKeepsAnAskAndAnAdministratorDropsIt) {
  Computer c;
  // A question is a word, a line break and then its body. The unknown key "extra" is ignored, and
  // the escaped tab in the reason reaches the check as a real one and becomes a space.
  EXPECT_EQ(
      c.answer(c.user, "more\n{\"tokens\":50,\"reason\":\" for\\tthe report \",\"extra\":[1]}"),
      R"({"ok":true})");
  auto list = c.people->requests().list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].member, c.user);
  EXPECT_EQ(list[0].tokens, 50u);
  EXPECT_EQ(list[0].reason, "for the report");
  EXPECT_GT(list[0].at_ms, 0);
  // An ask so soon after the first is refused even though it differs in tokens and reason, and the
  // list still holds one entry further down.
  EXPECT_EQ(c.answer(c.user, R"(more
{"tokens":60,"reason":"again"})"),
            R"({"error":"you asked a moment ago","kind":"precondition"})");

  // A member that is not an administrator, and an administrator's record without membership.
  EXPECT_EQ(c.answer(c.user, "dismiss\n" + c.user),
            R"({"error":"only an administrator leaves a request for later","kind":"forbidden"})");
  EXPECT_EQ(c.answer(c.outsider, "dismiss\n" + c.user),
            R"({"error":"only an administrator leaves a request for later","kind":"forbidden"})");
  EXPECT_EQ(c.people->requests().list().size(), 1u);
  EXPECT_EQ(c.answer(c.admin, "dismiss\n " + c.user + "\n"), R"({"ok":true})");
  EXPECT_TRUE(c.people->requests().list().empty());
  // Dropping a request that is not there counts as done. The phone sends a dismissal to each
  // computer it knows, and one of them may never have heard the ask.
  EXPECT_EQ(c.answer(c.admin, "dismiss\n" + c.user), R"({"ok":true})");  // nothing left to drop
}

TEST(TokenQuestion, RefusesWhatItCannotTakeAndKeepsNothing) {
  Computer c;
  // No body, no JSON, a missing reason, a negative count, text after the object, and an array in
  // place of an object: they all get the same answer, before the ask's own checks on tokens and
  // reason.
  for (std::string_view q :
       {"more\n", "more\nplease", "more\n{\"tokens\":5}", "more\n{\"tokens\":-5,\"reason\":\"\"}",
        "more\n{\"tokens\":5,\"reason\":\"\"} x", "more\n[5,\"why\"]"})
    EXPECT_EQ(c.answer(c.user, q), R"({"error":"no such question","kind":"precondition"})") << q;
  EXPECT_EQ(c.answer(c.user, R"(more
{"tokens":0,"reason":"x"})"),
            R"({"error":"ask for some tokens","kind":"precondition"})");
  c.snapshot.policy.reset();
  EXPECT_EQ(
      c.answer(c.user, R"(more
{"tokens":5,"reason":"x"})"),
      R"({"error":"this cluster counts no tokens: there is nothing to ask for","kind":"precondition"})");
  EXPECT_TRUE(c.people->requests().list().empty());
}

// A stand-in computer: serves "tavrin/person/1" with the answers it is given, in turn, noting each
// question; with no answer left it keeps the stream open without a word.
class CannedComputer : public network::ProtocolHandler {
 public:
  explicit CannedComputer(std::deque<std::string> answers) : answers_(std::move(answers)) {}
  // Serves one connection until it yields no further stream. A stream carries one question and one
  // answer, and the answers are used up in the order of the questions, whatever those ask.
  network::Task<Result<void>> accept(network::Connection connection) override {
    for (;;) {
      auto stream = co_await connection.accept_stream();
      if (!stream) co_return Result<void>{};
      std::string question;
      std::array<std::uint8_t, 4096> buffer{};
      for (;;) {
        auto got = co_await stream->read_some(buffer);
        if (!got || *got == 0) break;
        question.append(reinterpret_cast<const char*>(buffer.data()), *got);
      }
      // Noted before the queue is looked at, so a computer that stays silent still counts as
      // asked.
      questions.push_back(question);
      if (answers_.empty()) {
        co_await connection.wait_closed();
        co_return Result<void>{};
      }
      // The bytes handed to write point into this copy, which must live until the write is over; a
      // reference into the queue would dangle after pop_front.
      const std::string answer = answers_.front();
      answers_.pop_front();
      (void)co_await stream->write(
          {reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
      (void)co_await stream->finish();
    }
  }
  std::string debug() const override { return "CannedComputer"; }
  std::vector<std::string> questions;

 private:
  std::deque<std::string> answers_;
};

// A phone (a device without the cluster log) and the computers it knows, each with its answers.
struct PhoneWithComputers {
  test_support::TempFolder dir;
  network::NodeKey key = network::NodeKey::generate();
  DeviceTable devices{"devices"};
  std::shared_ptr<network::Endpoint> phone_endpoint;
  std::shared_ptr<People> phone;
  std::vector<std::shared_ptr<CannedComputer>> computers;
  std::vector<std::shared_ptr<network::Router>> routers;

  // Computers in ascending id order, as the phone asks them.
  void start(boost::asio::any_io_executor executor, Answers answers) {
    // The ids are random, so the keys are sorted before the answers are dealt out: answers[0] goes
    // to the lowest id, the computer that is asked first. Without this, which computer is the
    // second one would be a matter of chance.
    std::vector<network::NodeKey> keys;
    for (std::size_t i = 0; i < answers.size(); ++i) keys.push_back(network::NodeKey::generate());
    std::ranges::sort(keys, {}, [](const network::NodeKey& k) { return k.id(); });
    auto book = std::make_shared<network::AddressBook>();
    std::vector<NodeId> ids{key.id()};
    for (std::size_t i = 0; i < answers.size(); ++i) {
      auto endpoint = test_support::bind_loopback(executor, {keys[i], 0, {}, {}, {}});
      computers.push_back(std::make_shared<CannedComputer>(answers[i]));
      auto router = std::make_shared<network::Router>(endpoint);
      router->add(std::string(network::kAlpnPerson), computers.back());
      router->spawn();
      routers.push_back(router);
      book->set(test_support::direct_address(*endpoint));
      ids.push_back(endpoint->id());
      v1::DeviceInfo info;
      info.platform = v1::PLATFORM_LINUX;
      devices.with([&](auto& d) { d[endpoint->id()] = info; });
    }
    auto bound = network::Endpoint::bind(
        executor,
        network::EndpointConfig{key, test_support::loopback(), {}, book, {}, {}, nullptr});
    // ASSERT needs a function that returns void, so start is a plain function that is handed the
    // executor, and not a coroutine.
    ASSERT_TRUE(bound);
    phone_endpoint = *bound;
    auto handles = lone::handles(key, devices, {}, dir.path);
    handles.peers =
        test_support::fake_peers(std::make_shared<network::MemberSet>(ids), phone_endpoint, book);
    phone = lone::concern(std::move(handles));
  }
  // Ends everything that lives on the test's executor; what the computers heard stays.
  network::Task<void> stop() {
    // The routers are shut down first, while the executor still runs; the phone is released before
    // the endpoint it uses.
    for (auto& r : routers) co_await r->shutdown();
    phone_endpoint->close();
    phone_id = key.id();
    phone.reset();
    phone_endpoint.reset();
    routers.clear();
  }
  NodeId phone_id;
};

TEST(PhoneChange, TheFirstComputerThatAnswersDecides) {
  struct Case {
    Answers answers;
    std::optional<Refusal> want;
    // Checked when a case has two computers: 0 means that the first one's answer settled the
    // matter, 1 that the phone went on to the next.
    std::size_t asked_second;
  };
  // failed_precondition is also the kind a refusal gets when the computer names no kind or an
  // unknown one, even if the sentence speaks of something not found.
  const auto unmet = [](std::string_view sentence) {
    return Refusal{std::string(sentence), RefusalKind::failed_precondition};
  };
  const std::vector<Case> cases{
      {said({{R"({"ok":true})"}, {R"({"ok":true})"}}), std::nullopt, 0},
      {said({{R"({"waiting":true,"message":"m"})"}}), unmet(service::people::kWaitingForKey), 0},
      // The refusal answers by the kind that the computer names.
      {said({{R"({"error":"only an administrator's phone asks this","kind":"forbidden"})"},
             {R"({"ok":true})"}}),
       Refusal{"only an administrator's phone asks this", RefusalKind::permission_denied}, 0},
      {said({{R"({"error":"no such member","kind":"not found"})"}}),
       Refusal{"no such member", RefusalKind::not_found}, 0},
      {said({{R"({"error":"the reserve is 90 percent at most","kind":"invalid"})"}}),
       Refusal{"the reserve is 90 percent at most", RefusalKind::invalid_argument}, 0},
      // A computer that names no kind, or one this device does not know.
      {said({{R"({"error":"only an administrator's phone asks this"})"}}),
       unmet("only an administrator's phone asks this"), 0},
      {said({{R"({"error":"no such member","kind":"lost in thought"})"}}), unmet("no such member"),
       0},
      {said({{R"({"ok":false})"}}), unmet("the computer refused the change"), 0},
      {said({{"not json"}, {R"({"ok":true})"}}), std::nullopt,
       1},  // an answer that is no JSON is none
      {said({}), unmet(kNoComputerAnswers), 0},
  };
  for (const auto& c : cases) {
    PhoneWithComputers p;
    // Starts with a refusal that matches no case. nullopt stands for success here, so a run that
    // never reached submit_from_phone would otherwise pass as one.
    std::optional<Refusal> got = unmet("unset");
    test_support::run_async([&]() -> network::Task<void> {
      p.start(co_await boost::asio::this_coro::executor, c.answers);
      auto refused =
          co_await submit_from_phone(p.phone->parts(), cs::Change{cs::change::MeasureAll{}}, true);
      got = refused ? std::optional<Refusal>(refusal_of(std::move(*refused))) : std::nullopt;
      co_await p.stop();
    });
    EXPECT_EQ(got, c.want);
    if (c.answers.size() > 1) {
      EXPECT_EQ(p.computers[1]->questions.size(), c.asked_second);
    }
  }
}

TEST(PhoneChange, SignsItsApprovalOnlyWhenPresentAndPhonesMayApprove) {
  const cs::Change change{cs::change::MeasureAll{}};
  auto asked = [&](bool present, bool phones) {
    PhoneWithComputers p;
    if (present) {
      std::ofstream(p.dir.path / slog::kPresenceFileName) << slog::now_unix_ms() / 1000 - 5;
    }
    const Answers answers = said({{R"({"ok":true})"}});
    test_support::run_async([&]() -> network::Task<void> {
      p.start(co_await boost::asio::this_coro::executor, answers);
      if (phones)
        p.phone->admin_view().set(nlohmann::ordered_json::parse(R"({"methods":{"phone":true}})"));
      co_await submit_from_phone(p.phone->parts(), change, true);
      co_await p.stop();
    });
    // An EXPECT, with a check for an empty list below, since ASSERT cannot stand in a lambda that
    // returns a value.
    EXPECT_EQ(p.computers[0]->questions.size(), 1u);
    return std::make_pair(
        p.computers[0]->questions.empty() ? std::string() : p.computers[0]->questions[0],
        p.phone_id);
  };
  // With either condition missing the change is still asked, but the question holds the change
  // alone, without until_ms and signature.
  for (auto [present, phones] : {std::pair{false, true}, std::pair{true, false}}) {
    auto [question, id] = asked(present, phones);
    EXPECT_EQ(question, "ask\n{\"change\":" + cs::change_json(change) + "}");
  }
  auto [question, id] = asked(true, true);
  ASSERT_TRUE(question.starts_with("ask\n"));
  auto object = nlohmann::json::parse(question.substr(4));
  const std::int64_t until = object.at("until_ms").get<std::int64_t>();
  // The approval must end about nine minutes from now: 540,000 ms with 30,000 ms of leeway either
  // way, so from 510,000 to 570,000.
  EXPECT_NEAR(static_cast<double>(until - slog::now_unix_ms()), 540'000.0, 30'000.0);
  const auto signature = object.at("signature").get<std::vector<std::uint8_t>>();
  // The signature must verify with the phone's id, the change and the same until_ms that was sent,
  // so the question and the id of the phone that asks are enough to check it.
  EXPECT_TRUE(service::people::verify_approval(to_hex(id.bytes), change, until, signature));
}

TEST(PhoneTokens, EveryComputerIsAskedAndOneThatTakesTheAskIsEnough) {
  struct Case {
    // Each computer's queue holds the answer to the ask first and the one to the dismissal second,
    // in the order the test makes the two calls.
    Answers answers;
    std::optional<Refusal> ask, dismiss;
  };
  const Refusal none{std::string(kNoComputerAnswers), RefusalKind::failed_precondition};
  // If no computer accepts, the refusal reported is that of the first one asked: in the third case
  // the dismissal ends in "the computer refused", for the first one's [], although the second said
  // "later". An error sentence without a kind falls back on the question: failed_precondition for
  // an ask, permission_denied for a dismissal.
  const std::vector<Case> cases{
      {said({{R"({"error":"you asked a moment ago"})", R"({"error":"x"})"},
             {R"({"ok":true})", R"({"ok":true})"}}),
       std::nullopt, std::nullopt},
      {said({{R"({"ok":true})", R"({"ok":true})"}, {R"({"error":"no"})", R"({"error":"no"})"}}),
       std::nullopt, std::nullopt},
      {said(
           {{R"({"error":"you asked a moment ago"})", R"([])"}, {R"([])", R"({"error":"later"})"}}),
       Refusal{"you asked a moment ago", RefusalKind::failed_precondition},
       Refusal{"the computer refused", RefusalKind::failed_precondition}},
      // The kinds the computer names decide, over what the sentences alone gave.
      {said({{R"({"error":"no such member","kind":"not found"})",
              R"({"error":"later","kind":"precondition"})"}}),
       Refusal{"no such member", RefusalKind::not_found},
       Refusal{"later", RefusalKind::failed_precondition}},
      {said({{R"({"error":"only an admin asks","kind":"forbidden"})", R"({"error":"later"})"}}),
       Refusal{"only an admin asks", RefusalKind::permission_denied},
       Refusal{"later", RefusalKind::permission_denied}},
      // No computer answers: an ask fails, and so does a dismissal, which no computer heard.
      {said({}), none, none},
  };
  for (const auto& c : cases) {
    PhoneWithComputers p;
    Answer<v1::AskForMoreResponse> ask;
    Answer<v1::DismissRequestResponse> dismiss;
    v1::DismissRequestRequest request;
    request.member.emplace().ed25519_public_key = Bytes(32, 7);
    const cs::Told admin{"admin", "", "", false, -1, false, true, 0, 0, 0};
    const v1::AskForMoreRequest more{120, " more\tplease "};
    test_support::run_async([&]() -> network::Task<void> {
      p.start(co_await boost::asio::this_coro::executor, c.answers);
      // The phone checks its own standing before it sends a dismissal, so it is given an
      // administrator's here; this has to wait until start() has built the phone.
      p.phone->told().set(admin);
      ask = co_await ask_for_more(p.phone->parts(), more);
      dismiss = co_await dismiss_request(p.phone->parts(), request);
      co_await p.stop();
    });
    EXPECT_EQ(ask ? std::nullopt : std::optional(ask.error()), c.ask);
    EXPECT_EQ(dismiss ? std::nullopt : std::optional(dismiss.error()), c.dismiss);
    for (auto& computer : p.computers) {
      // Two questions at each computer show that neither an acceptance nor a refusal stops the
      // round, unlike a change, which ends at the first usable answer.
      ASSERT_EQ(computer->questions.size(), 2u);
      EXPECT_EQ(computer->questions[0], R"(more
{"tokens":120,"reason":"more please"})");
      EXPECT_EQ(computer->questions[1], "dismiss\n" + repeat("07", 32));
    }
  }
}

TEST(PhoneTokens, RefusesBeforeAskingAnyone) {
  PhoneWithComputers p;
  std::vector<std::optional<Refusal>> got;
  // The computer would accept, so a question that slipped out would show both as a success and in
  // its list of questions.
  const Answers answers = said({{R"({"ok":true})"}});
  const v1::AskForMoreRequest nothing{0, "x"};
  const cs::Told user{"user", "", "", false, 5, false, true, 0, 0, 0};
  test_support::run_async([&]() -> network::Task<void> {
    p.start(co_await boost::asio::this_coro::executor, answers);
    auto refusal = [](const auto& answer) {
      return answer ? std::nullopt : std::optional(answer.error());
    };
    got.push_back(refusal(co_await ask_for_more(p.phone->parts(), nothing)));
    got.push_back(refusal(co_await dismiss_request(p.phone->parts(), v1::DismissRequestRequest{})));
    v1::DismissRequestRequest short_id;
    short_id.member.emplace().ed25519_public_key = Bytes(31, 7);
    got.push_back(refusal(co_await dismiss_request(p.phone->parts(), short_id)));
    // The 32nd byte makes the id well formed, and the refusal moves on from the member to the
    // caller's standing: a phone that has heard no standing is treated as no administrator.
    short_id.member->ed25519_public_key.push_back(7);
    got.push_back(refusal(co_await dismiss_request(p.phone->parts(),
                                                   short_id)));  // no standing from a computer yet
    p.phone->told().set(user);
    got.push_back(refusal(co_await dismiss_request(p.phone->parts(), short_id)));
    co_await p.stop();
  });
  const std::vector<std::optional<Refusal>> want{
      Refusal{"ask for some tokens", RefusalKind::failed_precondition},
      Refusal{"the request names no member", RefusalKind::invalid_argument},
      Refusal{"the request names no member", RefusalKind::invalid_argument},
      Refusal{"only an admin leaves a request for later", RefusalKind::permission_denied},
      Refusal{"only an admin leaves a request for later", RefusalKind::permission_denied},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(p.computers[0]->questions.empty());
}

}  // namespace
