// The road of a question over real QUIC connections on loopback: the asking side against a
// stand-in head that sends what a test scripts, the head's acceptor with the service's own run
// state, and the routing of a question to the plan's heads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tavrin/common/task_group.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/router.hpp"
#include "tavrin/service/ask/frames.hpp"
#include "tavrin/service/root/ask.hpp"
#include "tavrin/service/root/ask_handler.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

#include "home_service.hpp"
#include "service_fixture.hpp"
#include "tavrin/test_support/plan_stage.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
using namespace tavrin::service::ask;
using namespace std::chrono;
namespace frames = tavrin::service::ask;
namespace runs = tavrin::service::runs;

namespace {

const std::string kAsk(network::kAlpnAsk);

v1::AskResponse piece(std::string text) {
  v1::AskResponse r;
  r.set_piece(std::move(text));
  return r;
}
// The generated count is a parameter so that a test with several paths can tell whose Done was
// passed on: the voting test sends 4 from one path and 9 from the others.
v1::AskResponse done_step(std::uint32_t generated = 2) {
  v1::AskResponse r;
  auto& d = r.set_done();
  d.prompt_tokens = 5;
  d.generated_tokens = generated;
  return r;
}

// The scripts drop the result on purpose: an asker may close as soon as it has read Done, so a
// later write can fail without the case being wrong.
network::Task<bool> send_step(network::Stream& stream, const v1::AskResponse& step) {
  auto written =
      co_await frames::write_ask_frame(stream, frames::kFrameMessage, step.encode_to_bytes());
  co_return written.has_value();
}
// The bytes go out as they are, with no check of their encoding, which lets a case send text that
// is not valid UTF-8.
network::Task<void> send_error(network::Stream& stream, std::string_view text) {
  (void)co_await frames::write_ask_frame(
      stream, frames::kFrameError,
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A head that answers each question as its script says, then waits (a while) for the asker's
// close and notes how the connection ended.
using Script = std::function<network::Task<void>(network::Stream&, const v1::AskRequest&)>;
// The running tasks hold a plain pointer to this object, so it has to stay alive until stop() has
// returned. Tests read `questions` and `closes` while those tasks still add to them.
struct StandInHead {
  std::shared_ptr<network::Endpoint> endpoint;
  std::vector<v1::AskRequest> questions;
  std::vector<network::CloseInfo> closes;
  std::unique_ptr<TaskGroup> tasks;

  static network::Task<std::unique_ptr<StandInHead>> start(Script script) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Made on the heap because serve() keeps the raw pointer: handing the unique_ptr to the caller
    // moves the owner but not the object.
    auto head = std::make_unique<StandInHead>();
    test_support::LoopbackOptions options;
    options.alpns = {kAsk};
    head->endpoint = test_support::bind_loopback(executor, options);
    head->tasks = std::make_unique<TaskGroup>(executor);
    head->tasks->spawn(serve(head.get(), std::move(script)));
    co_return head;
  }
  static network::Task<void> serve(StandInHead* self, Script script) {
    for (;;) {
      // The loop has no flag of its own. stop() closes the endpoint, accept() then gives no
      // connection, and the task returns.
      auto connection = co_await self->endpoint->accept();
      if (!connection) co_return;
      // Each connection gets its own task, so questions that arrive together, as the paths of one
      // vote do, are answered side by side. The script is copied into each task, which keeps its
      // captures alive while its coroutine is suspended.
      self->tasks->spawn(answer(self, *connection, script));
    }
  }
  static network::Task<void> answer(StandInHead* self, network::Connection connection,
                                    Script script) {
    auto stream = co_await connection.accept_stream();
    if (!stream) co_return;
    auto frame = co_await frames::read_ask_frame(*stream);
    // The first test catches a read error, the second a stream that ended before a frame. Either
    // way the question is not noted, so `questions` holds only what was read whole and decoded.
    if (!frame || !*frame) co_return;
    auto request = v1::AskRequest::decode((*frame)->payload);
    if (!request) co_return;
    // Noted before the script runs, so a test can count a question whose script is still waiting
    // or never gets to its end.
    self->questions.push_back(*request);
    co_await script(*stream, *request);
    using namespace boost::asio::experimental::awaitable_operators;
    // Whichever comes first ends the wait and cancels the other. If the 20 seconds win there may
    // be no close info, and `closes` then stays as it was.
    co_await (connection.wait_closed() || network::sleep_for(seconds(20)));
    if (auto info = connection.close_info()) self->closes.push_back(*info);
  }
  network::NodeAddr address() const { return test_support::direct_address(*endpoint); }
  network::Task<void> stop() {
    // The endpoint goes first: that ends the accept loop, so no new answer task is spawned while
    // the group is being closed.
    endpoint->close();
    co_await tasks->close();
  }
};

// What reached the asker's channel, and how the ask ended.
struct Asked {
  // The two ways to fail are kept apart: ask_remote and route_ask return their error, which lands
  // in `result`, while ask() has only its stream, so its error arrives as an item and lands in
  // `failure`.
  Result<void> result;
  std::vector<v1::AskResponse> steps;
  std::optional<std::string> failure;  // a failure item in the channel
};

// Reads until the channel ends, so it returns only once the sending side is finished. A failure
// item does not stop the loop; steps after it would still be gathered, and a second failure would
// replace the first.
network::Task<Asked> collect(AskSteps::Stream& stream, Result<void> result) {
  Asked out{std::move(result), {}, std::nullopt};
  while (auto item = co_await stream.next()) {
    if (!*item)
      out.failure = item->error().message;
    else
      out.steps.push_back(std::move(**item));
  }
  co_return out;
}

// Asks the stand-in over a plain endpoint of its own.
network::Task<Asked> ask_stand_in(const StandInHead& head, v1::AskRequest request,
                                  AskLimits limits = {}) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto asker = test_support::bind_loopback(executor);
  auto [sender, stream] = AskSteps::make(executor);
  auto result =
      co_await ask_remote(*asker, head.address(), std::move(request), std::move(sender), limits);
  // Nothing reads the channel until the ask is over, so it has to hold all the steps of a case by
  // then; the longest case here passes five.
  auto out = co_await collect(stream, std::move(result));
  // Gives the connection's own close time to go out before the endpoint is closed, since the
  // head's side compares its code and reason.
  co_await network::sleep_for(milliseconds(50));
  asker->close();
  co_return out;
}

// Expected both when a stream ends in order without Done and when the connection is lost in the
// middle of an answer.
std::string stopped_text(const NodeId& id) {
  return "the head " + id.short_text() + " stopped before the answer was done";
}

// The closes are noted at the head, so `by_peer` means the asker closed. Exactly one is wanted: an
// ask that connected a second time would fail here too.
bool answered_close(const std::vector<network::CloseInfo>& closes) {
  return closes.size() == 1 && closes[0].by_peer && closes[0].code == 0 &&
         closes[0].reason == "answered";
}

using test_support::wire;

// A plan of one stage on `head`.
v1::PlacementPlan plan_on(const NodeId& head, std::uint64_t version = 1) {
  v1::PlacementPlan plan;
  // Tests that publish several plans to one service pass rising versions, so that each plan is
  // newer than the one it replaces.
  plan.version = version;
  auto& stage = plan.stages.emplace_back();
  stage.node = wire(head);
  stage.layer_end = 8;
  return plan;
}

// Counts the heads that have an entry, not the questions: three paths out to one head make one
// entry with the number 3. Zero therefore means that the entry was removed, not just counted down
// to 0.
std::size_t asking_entries(const NodeService& service) {
  return service.asking->counts()->with([](const auto& a) { return a.size(); });
}

// A router of the test's own on a loopback endpoint, serving "tavrin/ask/1" for `service` to its
// members with the given limits.
struct TestHead {
  std::shared_ptr<network::Router> router;
  network::NodeAddr address;

  static TestHead start(boost::asio::any_io_executor executor,
                        const std::shared_ptr<NodeService>& service, AskLimits limits) {
    // The handler reaches the service through a weak pointer and does not keep it alive, so the
    // test must hold the service for as long as the router runs.
    auto slot = std::make_shared<SetOnce<std::weak_ptr<NodeService>>>();
    slot->fill(service);
    auto endpoint = test_support::bind_loopback(executor);
    auto router = std::make_shared<network::Router>(endpoint);
    // The gate shares the service's own member list instead of copying it, which is why the tests
    // can start the head first and add the asker's id afterwards.
    router->add(kAsk, std::make_shared<network::MembersOnly>(
                          std::make_shared<AskHandler>(slot, limits), service->peers.members));
    router->spawn();
    return TestHead{router, test_support::direct_address(*endpoint)};
  }
};

// A member's raw exchange with a head: writes `bytes` (then finishes unless `keep_open`) and reads
// frames until the end; the frames, the read error and how the connection ended.
struct RawExchange {
  std::vector<frames::AskFrame> frames;
  // Set when the connection fails or a frame cannot be read. An answer that ends in order leaves
  // it empty, and so does a stream that could not be opened or written.
  std::optional<std::string> error;
  std::optional<network::CloseInfo> close;
  milliseconds took{0};
};

network::Task<RawExchange> raw_exchange(network::Endpoint& asker, network::NodeAddr head,
                                        Bytes bytes, bool keep_open = false) {
  RawExchange out;
  const auto began = steady_clock::now();
  auto connection = co_await asker.connect(std::move(head), kAsk);
  if (!connection) {
    out.error = connection.error().message;
    co_return out;
  }
  auto stream = co_await connection->open_stream();
  // The order matters: each step runs only if the one before it worked. With `keep_open` the
  // finish is skipped, so the head sees a stream on which more could still come.
  if (stream && co_await stream->write(bytes) && (keep_open || co_await stream->finish())) {
    for (;;) {
      auto frame = co_await frames::read_ask_frame(*stream);
      if (!frame) {
        out.error = frame.error().message;
        break;
      }
      if (!*frame) break;
      out.frames.push_back(std::move(**frame));
    }
  }
  // This wait has no limit of its own. If the head never closed, only the time limit of the whole
  // test would end it.
  if (keep_open) co_await connection->wait_closed();  // the head's to close
  out.took = duration_cast<milliseconds>(steady_clock::now() - began);
  // Read before the close on the next line, so that it tells of the head's close and not of this
  // side's own.
  out.close = connection->close_info();
  connection->close(0, "answered");
  co_return out;
}

Bytes question_frame(const v1::AskRequest& request) {
  auto payload = request.encode_to_bytes();
  // One byte for the kind, then the length in four bytes, lowest first. Only the lower two are
  // filled, so the payload must stay under 65,536 bytes: a length of 300 gives 0, 44, 1, 0, 0.
  Bytes out{0, static_cast<std::uint8_t>(payload.size()),
            static_cast<std::uint8_t>(payload.size() >> 8), 0, 0};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Openings of an exchange that hold no question.
struct BadQuestion {
  const char* name;
  Bytes bytes;
};
// Each entry breaks the exchange at a different step: the kind, the length, the decoding of a
// whole payload, and the header itself, which is 5 bytes long and here stops after 3.
std::vector<BadQuestion> bad_questions() {
  return {
      {"an error frame from the asker", {1, 1, 0, 0, 0, 'x'}},
      {"a length past the limit", {0, 0x01, 0x00, 0x10, 0x00, 'x'}},
      {"a payload that is no question", {0, 2, 0, 0, 0, 0x0a, 0x05}},
      {"a stream that ends inside the frame", {0, 9, 0}},
  };
}

// A bare service on the test's executor; the asker endpoint of a test joins its members.
std::shared_ptr<NodeService> bare(boost::asio::any_io_executor executor,
                                  const std::filesystem::path& data) {
  return test_fixture::bare_service(std::move(executor), data);
}

// Gives `service` an endpoint of its own that finds `heads` in its address book.
bool give_endpoint(NodeService& service, const boost::asio::any_io_executor& executor,
                   std::initializer_list<network::NodeAddr> heads) {
  // The book is replaced before the config below is built, because the config takes this same
  // pointer. An endpoint bound with an earlier book would not find the heads added here.
  service.peers.lookup = std::make_shared<network::AddressBook>();
  for (const auto& head : heads) service.peers.lookup->set(head);
  // Bound with the service's own key, so the endpoint has the service's id and a head sees the
  // question come from that device.
  network::EndpointConfig config{
      service.identity.key, test_support::loopback(), {}, service.peers.lookup, {}, {}, nullptr};
  auto endpoint = network::Endpoint::bind(executor, std::move(config));
  if (!endpoint) return false;
  service.peers.endpoint = *endpoint;
  return true;
}

}  // namespace

// ---- the asking side ---------------------------------------------------------------------------

TEST(AskRemote, WhatTheHeadSendsReachesTheAsker) {
  struct Case {
    const char* name;
    Script script;
    std::size_t steps;                   // steps that reach the channel
    std::optional<std::string> failure;  // the ask's failure text ("stopped" for the head's own)
    // Where this is false the test neither waits for the close nor looks at it; the two cases of
    // broken frames use that.
    bool answered = true;                // the asker closed with 0 "answered"
    std::optional<ErrorKind> kind = {};  // the failure's kind, where the case says
  };
  const Case cases[] = {
      {"pieces, a queue place, a proof, Done, and nothing read after Done",
       [](network::Stream& s, const v1::AskRequest&) -> network::Task<void> {
         // Six steps are sent and five come through: the queue place, "Hel", the proof, "lo" and
         // Done. Queue places and proofs count as steps just as pieces do.
         v1::AskResponse queued, proof;
         queued.set_queued().ahead = 1;
         proof.set_proof().plan_version = 3;
         for (const auto& step :
              {queued, piece("Hel"), proof, piece("lo"), done_step(), piece("more")})
           co_await send_step(s, step);
         (void)co_await s.finish();
       },
       5, std::nullopt},
      {"Done without a piece",
       [](network::Stream& s, const v1::AskRequest&) -> network::Task<void> {
         co_await send_step(s, done_step());
         (void)co_await s.finish();
       },
       1, std::nullopt},
      {"three pieces and the end",
       [](network::Stream& s, const v1::AskRequest&) -> network::Task<void> {
         // The stream ends in order, yet without Done the ask is a failure. The three pieces have
         // already reached the channel and are not taken back.
         for (auto p : {"a", "b", "c"}) co_await send_step(s, piece(p));
         (void)co_await s.finish();
       },
       3, "stopped"},
      {"an error text after pieces, its bad byte replaced",
       [](network::Stream& s, const v1::AskRequest&) -> network::Task<void> {
         co_await send_step(s, piece("Hel"));
         // The byte 0xFF never occurs in UTF-8, so it arrives as the replacement character, EF BF
         // BD. This frame carries text alone, hence the plain kind Failed; the next case uses the
         // frame that carries a kind, and TimedOut comes through.
         co_await send_error(s, "that API key is not one of this cluster's\xff");
         (void)co_await s.finish();
       },
       1, "that API key is not one of this cluster's\xEF\xBF\xBD", true, ErrorKind::Failed},
      {"an error with its kind, after pieces",
       [](network::Stream& s, const v1::AskRequest&) -> network::Task<void> {
         co_await send_step(s, piece("Hel"));
         (void)co_await frames::write_ask_frame(
             s, frames::kFrameFailure,
             frames::failure_payload(Error(ErrorKind::TimedOut, "the ring said nothing")));
         (void)co_await s.finish();
       },
       1, "the ring said nothing", true, ErrorKind::TimedOut},
      {"a frame past the limit",
       [](network::Stream& s, const v1::AskRequest&) -> network::Task<void> {
         // Only the header is sent. The asker has to refuse by the length alone; if it waited for
         // the payload first, it would report a stream cut short instead.
         const Bytes header{0, 0x01, 0x00, 0x10, 0x00};  // 1,048,577
         (void)co_await s.write(header);
         (void)co_await s.finish();
       },
       0, std::string(frames::kFrameTooLarge), false},
      {"a payload that is no answer step",
       [](network::Stream& s, const v1::AskRequest&) -> network::Task<void> {
         // The frame itself is whole, two bytes announced and two sent, so reading it works and
         // the failure comes from decoding the payload.
         const Bytes frame{0, 2, 0, 0, 0, 0x0a, 0x05};  // a piece 5 bytes long, cut at 0
         (void)co_await s.write(frame);
         (void)co_await s.finish();
       },
       0, "failed to decode", false},
  };
  for (const auto& c : cases) {
    // These live outside the coroutine so that the checks can follow it. ASSERT macros use a plain
    // `return`, which a coroutine does not allow; inside one, the CO_ASSERT forms are needed.
    Asked asked{Result<void>{}, {}, std::nullopt};
    std::vector<network::CloseInfo> closes;
    NodeId head_id;
    test_support::run_async([&]() -> network::Task<void> {
      auto head = co_await StandInHead::start(c.script);
      head_id = head->endpoint->id();
      v1::AskRequest request;
      request.prompt = "hello?";
      asked = co_await ask_stand_in(*head, request);
      // The head notes the close in a task of its own, some time after the ask has returned, so
      // this polls for up to 2 seconds (100 times 20 ms).
      for (int i = 0; i < 100 && head->closes.empty() && c.answered; ++i)
        co_await network::sleep_for(milliseconds(20));
      closes = head->closes;
      EXPECT_EQ(head->questions.size(), 1u);
      if (!head->questions.empty()) {
        EXPECT_EQ(head->questions[0].prompt, "hello?");
      }
      co_await head->stop();
    });
    EXPECT_EQ(asked.steps.size(), c.steps) << c.name;
    // ask_remote tells its failure by its return value alone; the channel just ends.
    EXPECT_FALSE(asked.failure.has_value()) << c.name;
    if (!c.failure) {
      // The streamed text is evaluated only when the expectation fails, so error() is not touched
      // on a result that holds a value. Other expectations below rely on the same thing.
      EXPECT_TRUE(asked.result.has_value()) << c.name << ": " << asked.result.error().message;
    } else {
      ASSERT_FALSE(asked.result.has_value()) << c.name;
      const auto want = *c.failure == "stopped" ? stopped_text(head_id) : *c.failure;
      // Only the start is compared, as long as the expected text: "failed to decode" checks 16
      // characters and leaves room for details after them.
      EXPECT_EQ(asked.result.error().message.substr(0, want.size()), want) << c.name;
      if (c.kind) {
        EXPECT_EQ(asked.result.error().kind, *c.kind) << c.name;
      }
    }
    if (c.answered) {
      EXPECT_TRUE(answered_close(closes)) << c.name;
    }
  }
}

TEST(AskRemote, AQuietHeadIsLeftAfterTheLimit) {
  test_support::run_async([&]() -> network::Task<void> {
    auto head = co_await StandInHead::start(
        [](network::Stream&, const v1::AskRequest&) -> network::Task<void> {
          co_await network::sleep_for(seconds(30));  // keeps the connection, says nothing
        });
    AskLimits limits;
    // The script sleeps for 30 seconds, far past this limit, while its endpoint goes on running.
    // The connection stays up, so what ends the ask is the lack of steps and not a lost
    // connection.
    limits.quiet = seconds(1);
    v1::AskRequest request;
    auto asked = co_await ask_stand_in(*head, request, limits);
    CO_ASSERT_TRUE(!asked.result.has_value());
    EXPECT_EQ(asked.result.error().message,
              "the head " + head->endpoint->id().short_text() + " said nothing for 1 s");
    co_await head->stop();
  });
}

// A head whose process stops mid-answer sends no close; its thread is frozen here, which looks
// the same from the network. The asker's own connection settings notice within seconds.
TEST(AskRemote, AHeadThatDiesMidAnswerEndsTheAskWithinSeconds) {
  // The head has an io_context and a thread to itself, because freezing a shared one would stop
  // the asker and its timers as well.
  boost::asio::io_context head_io;
  std::atomic<bool> asker_done{false};
  // Declared after the io_context and so destroyed before it: the endpoint and tasks inside still
  // need that context when they go.
  std::unique_ptr<StandInHead> head;
  std::optional<network::NodeAddr> head_address;
  std::atomic<bool> head_ready{false};
  std::thread head_thread([&] {
    network::run_to_end(
        head_io,
        [&]() -> network::Task<void> {
          head = co_await StandInHead::start(
              [&](network::Stream& s, const v1::AskRequest&) -> network::Task<void> {
                co_await send_step(s, piece("one"));
                co_await send_step(s, piece("two"));
                co_await network::sleep_for(milliseconds(200));  // the pieces leave
                // A blocking sleep, not an awaited one, and that is the point: the thread runs
                // nothing else, so the QUIC stack sends no acknowledgement, keep-alive or close.
                // It gives up after 60 seconds if the asker never reports.
                for (int i = 0; i < 6000 && !asker_done; ++i)
                  std::this_thread::sleep_for(milliseconds(10));
              });
          // Written before the flag below. The address is not atomic itself; the asker's thread
          // may read it only after it has seen `head_ready` true.
          head_address = head->address();
          head_ready = true;
          for (int i = 0; i < 6000 && !asker_done; ++i)
            co_await network::sleep_for(milliseconds(10));
          co_await head->stop();
        },
        seconds(90), milliseconds(50));
  });
  Asked asked{Result<void>{}, {}, std::nullopt};
  milliseconds took{0};
  test_support::run_async(
      [&]() -> network::Task<void> {
        for (int i = 0; i < 3000 && !head_ready; ++i) co_await network::sleep_for(milliseconds(10));
        CO_ASSERT_TRUE(head_ready.load());
        auto executor = co_await boost::asio::this_coro::executor;
        auto asker = test_support::bind_loopback(executor);
        auto [sender, stream] = AskSteps::make(executor);
        const auto began = steady_clock::now();
        v1::AskRequest request;
        request.prompt = "a question that outlives its head";
        // Called with the default limits, because the test is about the settings an asker normally
        // has.
        auto result = co_await ask_remote(*asker, *head_address, request, std::move(sender));
        took = duration_cast<milliseconds>(steady_clock::now() - began);
        asked = co_await collect(stream, std::move(result));
        asker->close();
      },
      seconds(60));
  // Set and joined before any ASSERT: the head's loops wait for this flag, and an early return
  // with the thread still joinable would end the process.
  asker_done = true;
  head_thread.join();
  ASSERT_FALSE(asked.result.has_value());
  EXPECT_EQ(asked.result.error().message, stopped_text(head_address->id));
  // Both pieces arrived before the freeze and stay delivered, although the ask as a whole fails.
  EXPECT_EQ(asked.steps.size(), 2u);
  EXPECT_LT(took, seconds(6)) << "an asker's connection is closed after 2 s without a datagram";
}

// ---- the head's side ---------------------------------------------------------------------------

TEST(AskHandler, TheRegisteredHandlerRefusesANonMemberAndTellsAMemberWhyNoHead) {
  test_fixture::with_member([](const std::shared_ptr<NodeService>& service) -> network::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    const auto head = test_support::direct_address(*service->peers.endpoint);
    auto stranger = test_support::bind_loopback(executor);
    auto member = test_support::bind_loopback(executor);
    service->peers.members->add(member->id());
    // Sets only the plan number that the refusal quotes. No head is started, so the member's
    // question gets through the gate and fails for that reason alone.
    service->plans.run.local.plan_version = 4;
    v1::AskRequest request;
    request.prompt = "2+2?";

    // The stranger gets no frame: the refusal is the close of the connection itself, and its code
    // and reason are all there is to check.
    auto refused = co_await raw_exchange(*stranger, head, question_frame(request));
    EXPECT_TRUE(refused.frames.empty());
    CO_ASSERT_TRUE(refused.close.has_value());
    EXPECT_EQ(refused.close->code, 403u);
    EXPECT_EQ(refused.close->reason, "not a member of this cluster");

    // The whole road of the asking side against the real head.
    auto [sender, stream] = AskSteps::make(executor);
    auto result = co_await ask_remote(*member, head, request, std::move(sender));
    auto asked = co_await collect(stream, std::move(result));
    CO_ASSERT_TRUE(!asked.result.has_value());
    EXPECT_EQ(asked.result.error().message, "this device holds no head (plan 4 here, no part)");
    EXPECT_EQ(asked.result.error().kind,
              ErrorKind::Unavailable);  // told the asker across the protocol
    EXPECT_TRUE(asked.steps.empty());
    stranger->close();
    member->close();
  });
}

TEST(AskHandler, WhatTheHeadAnswersAndHowLongItWaits) {
  test_support::TempFolder dir;
  test_support::run_async(
      [&]() -> network::Task<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto service = bare(executor, dir.path);
        AskLimits limits;
        // Shortened so that each wait below ends quickly: `head_wait` for the run lock held by a
        // starting model, `question` for an asker that never completes its question,
        // `refusal_close` for one that stays connected after a refusal.
        limits.head_wait = milliseconds(200);
        limits.question = seconds(1);
        limits.refusal_close = seconds(1);
        auto head = TestHead::start(executor, service, limits);
        auto member = test_support::bind_loopback(executor);
        service->peers.members->add(member->id());
        v1::AskRequest request;
        request.prompt = "why";
        const auto question = question_frame(request);

        // A question that is not one gets no answer at all.
        const auto bad = bad_questions();
        for (const auto& b : bad) {
          auto got = co_await raw_exchange(*member, head.address, b.bytes);
          EXPECT_TRUE(got.frames.empty()) << b.name;
        }

        // The model's start holds the run lock past the wait: one error frame, then the end.
        {
          // The lock is held until the end of this block. The braces matter: the exchanges after
          // it must find the lock free, or they too would wait for it.
          auto starting = co_await service->plans.run.run_lock.lock();
          // 30 of 120 fetched is the 25% in the expected text.
          service->plans.run.fetching.set(runs::ModelFetch{"m", 30, 120});
          auto got = co_await raw_exchange(*member, head.address, question);
          CO_ASSERT_EQ(got.frames.size(), 1u);
          EXPECT_EQ(got.frames[0].kind, frames::kFrameFailure);
          EXPECT_EQ(frames::frame_failure(got.frames[0]),
                    Error(ErrorKind::Unavailable,
                          "the model is still starting: 25% of its layers fetched"));
          EXPECT_FALSE(got.error.has_value());
        }

        // An asker that keeps the connection after a refusal is closed on; so is one that never
        // sends its question.
        auto kept = co_await raw_exchange(*member, head.address, question, true);
        EXPECT_EQ(kept.frames.size(), 1u);
        EXPECT_TRUE(kept.close.has_value());
        EXPECT_LT(kept.took, seconds(15));
        // A single zero byte is the start of a header and nothing more. The head goes on waiting
        // for the rest until its limit for a question runs out, and then closes.
        auto silent = co_await raw_exchange(*member, head.address, Bytes(1, 0), true);
        EXPECT_TRUE(silent.frames.empty());
        EXPECT_TRUE(silent.close.has_value());
        EXPECT_LT(silent.took, seconds(15));

        member->close();
        co_await head.router->shutdown();
      },
      seconds(120));
}

// A head takes so many questions at once, waiting ones included; the next is told at once to come
// again, with the capacity text and the kind that says so, and the ones it took go on.
TEST(AskHandler, AQuestionBeyondTheMostAtOnceIsToldToComeAgain) {
  test_support::TempFolder dir;
  test_support::run_async(
      [&]() -> network::Task<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto service = bare(executor, dir.path);
        AskLimits limits;
        // Longer than the pause of 500 ms below, so the first question is still waiting when the
        // second one comes, yet short enough for the first to end within the test.
        limits.head_wait = seconds(2);
        // With room for one, the question that waits for the lock already fills the head, which
        // shows that waiting counts as well as running.
        limits.most_questions = 1;
        auto head = TestHead::start(executor, service, limits);
        auto member = test_support::bind_loopback(executor);
        service->peers.members->add(member->id());
        v1::AskRequest request;
        request.prompt = "why";

        // The model's start holds the run lock: the first question waits for it at the head.
        auto starting = co_await service->plans.run.run_lock.lock();
        std::optional<Asked> first;
        TaskGroup asking(executor);
        // Its arguments, not captures: the coroutine outlives the lambda that makes it.
        asking.spawn([](network::Endpoint& from, network::NodeAddr to, v1::AskRequest question,
                        std::optional<Asked>& out) -> network::Task<void> {
          auto [sender, stream] = AskSteps::make(co_await boost::asio::this_coro::executor);
          auto result =
              co_await ask_remote(from, std::move(to), std::move(question), std::move(sender));
          out = co_await collect(stream, std::move(result));
        }(*member, head.address, request, first));
        co_await network::sleep_for(milliseconds(500));
        auto [sender, stream] = AskSteps::make(executor);
        auto result = co_await ask_remote(*member, head.address, request, std::move(sender));
        auto second = co_await collect(stream, std::move(result));
        CO_ASSERT_TRUE(!second.result.has_value());
        EXPECT_EQ(second.result.error().kind, ErrorKind::Capacity);
        EXPECT_EQ(second.result.error().message, kAtCapacity);
        // The first would fail after about 2 seconds. That it has no result yet shows the second
        // was turned away at once and not after the same wait.
        EXPECT_FALSE(first.has_value()) << "the first still waits";
        // The task writes `first` through a reference, so it has to be finished before the value
        // is read.
        co_await asking.wait();
        CO_ASSERT_TRUE(first.has_value());
        CO_ASSERT_TRUE(!first->result.has_value());
        // No fetch was set here, so the text names no percentage, unlike the 25% in the test
        // above.
        EXPECT_EQ(first->result.error().message,
                  "the model is still starting: its layers are loading");

        member->close();
        co_await head.router->shutdown();
      },
      seconds(60));
}

// ---- routing -----------------------------------------------------------------------------------

TEST(AskRoute, NoModelNoHeadAndThisDeviceAsItsOwnHead) {
  test_support::TempFolder dir;
  test_support::run_async([&]() -> network::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto service = bare(executor, dir.path);
    // The coroutine uses the lambda's captures by reference. That holds because the lambda
    // outlives each call and each call is awaited on the spot.
    auto route = [&](std::uint32_t paths) -> network::Task<std::string> {
      v1::AskRequest request;
      request.paths = paths;
      AskLimits limits;
      limits.head_wait = milliseconds(100);
      auto [sender, stream] = AskSteps::make(executor);
      auto routed = co_await route_ask(ask_road(service), request, std::move(sender), limits);
      co_return routed ? std::string("routed") : routed.error().message;
    };
    EXPECT_EQ(co_await route(1), "no model runs in the cluster");
    EXPECT_EQ(co_await route(3), "no model runs in the cluster");
    // A plan without stages is treated like no plan at all and gives the same text.
    v1::PlacementPlan empty;
    empty.version = 1;
    service->plans.publish_plan(empty);
    EXPECT_EQ(co_await route(1), "no model runs in the cluster");

    auto edge = plan_on(service->id(), 2);
    // The plan has a stage on this device, but with `edge` set it names no head, whether one path
    // is asked for or two.
    edge.edge = 3;
    service->plans.publish_plan(edge);
    EXPECT_EQ(co_await route(1), "the plan names no head");
    EXPECT_EQ(co_await route(2), "the plan names no head");

    // A head elsewhere that has gone silent is not asked: its window is being handed on.
    const NodeId gone = network::NodeKey::generate().id();
    service->plans.publish_plan(plan_on(gone, 3));
    // Telemetry dated 6 seconds back is old enough for the head to count as silent. The count
    // checked below stays at zero because the question is refused before it is counted as out.
    service->status.telemetry.with([&](auto& t) { t[gone].unix_ms = now_unix_ms() - 6000; });
    EXPECT_EQ(co_await route(1), "the model is being placed again: ask again in a few seconds");
    EXPECT_EQ(asking_entries(*service), 0u);

    // This device is the head but runs none: told without any connection (it has no endpoint).
    service->plans.publish_plan(plan_on(service->id(), 4));
    service->plans.run.local.plan_version = 4;
    // Zero paths are handled as one, so the head's own text comes back. With nine the failures of
    // the single paths are summed up as "no path answered".
    EXPECT_EQ(co_await route(0), "this device holds no head (plan 4 here, no part)");
    EXPECT_EQ(co_await route(9), "no path answered");
    EXPECT_EQ(asking_entries(*service), 0u) << "every question out was counted back";

    // Through the Ask entry the failure is the answer's last item.
    v1::AskRequest request;
    auto stream = ask(ask_road(service), request, executor);
    // ask() returns a stream and no result, so an empty success is passed in, and only `failure`
    // and `steps` mean anything here.
    auto asked = co_await collect(stream, Result<void>{});
    EXPECT_TRUE(asked.steps.empty());
    EXPECT_EQ(asked.failure, "this device holds no head (plan 4 here, no part)");
  });
}

TEST(AskRoute, OnePathStreamsTheHeadsStepsAndSeveralPathsVote) {
  test_support::TempFolder dir;
  test_support::run_async([&]() -> network::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto service = bare(executor, dir.path);
    // The head answers by the seed it was asked with, and notes how many questions were out to it.
    std::uint32_t most_out = 0;
    auto head = co_await StandInHead::start(
        [&](network::Stream& s, const v1::AskRequest& q) -> network::Task<void> {
          // Read while the question is still out, at the moment it reaches the head; by the time
          // the asker has its answer the counts are already back to nothing.
          service->asking->counts()->with([&](const auto& a) {
            for (const auto& [id, n] : a) most_out = std::max(most_out, n);
          });
          // Two of the three paths agree: "The answer is 12." and "12" count as the same answer
          // against "13". Any other seed below 8 gives "Hel", followed by "lo".
          const char* text = q.seed == 8    ? "The answer is 12."
                             : q.seed == 9  ? "12"
                             : q.seed == 10 ? "13"
                                            : "Hel";
          co_await send_step(s, piece(text));
          if (q.seed < 8) co_await send_step(s, piece("lo"));
          co_await send_step(s, done_step(q.seed == 8 ? 4 : 9));
          (void)co_await s.finish();
        });
    // Asked through the service's own endpoint, which finds the head in its address book.
    CO_ASSERT_TRUE(give_endpoint(*service, executor, {head->address()}));
    service->plans.publish_plan(plan_on(head->endpoint->id()));

    v1::AskRequest request;
    request.prompt = "6*2?";
    request.seed = 1;
    {
      auto stream = ask(ask_road(service), request, executor);
      auto asked = co_await collect(stream, Result<void>{});
      EXPECT_FALSE(asked.failure.has_value()) << *asked.failure;
      CO_ASSERT_EQ(asked.steps.size(), 3u);
      EXPECT_EQ(*asked.steps[0].piece(), "Hel");
      EXPECT_EQ(*asked.steps[1].piece(), "lo");
      EXPECT_TRUE(asked.steps[2].has_done());
    }
    CO_ASSERT_EQ(head->questions.size(), 1u);
    EXPECT_EQ(head->questions[0], request) << "one path: the question goes as it is";

    request.paths = 3;
    request.temperature = 0;
    // The paths are asked with the seeds after this one, 7+1 to 7+3, which are the ones the script
    // knows. The temperature of 0 set above is replaced by 0.7 for each path.
    request.seed = 7;
    auto stream = ask(ask_road(service), request, executor);
    auto asked = co_await collect(stream, Result<void>{});
    EXPECT_FALSE(asked.failure.has_value()) << *asked.failure;
    CO_ASSERT_EQ(asked.steps.size(), 2u);  // a piece and Done; no proof without the cluster log
    EXPECT_EQ(*asked.steps[0].piece(), "The answer is 12.");
    const auto* done = asked.steps[1].done();
    CO_ASSERT_TRUE(done != nullptr);
    EXPECT_EQ(done->paths, 3u);
    EXPECT_EQ(done->agreed, 2u);
    EXPECT_EQ(done->generated_tokens, 4u) << "the counts of the first path";
    CO_ASSERT_EQ(head->questions.size(), 4u);
    std::vector<std::uint64_t> seeds;
    // Starts at 1 because question 0 was the single path asked earlier. Each path goes out with
    // `paths` set to 1, as a plain question that the head does not split again.
    for (std::size_t i = 1; i < 4; ++i) {
      seeds.push_back(head->questions[i].seed);
      EXPECT_EQ(head->questions[i].paths, 1u);
      EXPECT_EQ(head->questions[i].temperature, 0.7f);
    }
    // The paths run at the same time, so the order in which they reach the head is not fixed.
    std::sort(seeds.begin(), seeds.end());
    EXPECT_EQ(seeds, (std::vector<std::uint64_t>{8, 9, 10}));
    EXPECT_EQ(most_out, 3u) << "the three paths were counted against the head while they asked";
    EXPECT_EQ(asking_entries(*service), 0u);
    EXPECT_FALSE(ask_proof(service->log_access(), 0).has_value());
    service->peers.endpoint->close();
    co_await head->stop();
  });
}

// A head that answers nothing (a socket that never reads, as a paused computer's) is asked; while
// the asker's connection to it would wait a minute, a new plan names another head: the question,
// one path or several, goes on to that head at once and is answered.
TEST(AskRoute, AHeadThatLeavesThePlanBeforeItAnswersIsLeftForTheNewHead) {
  for (const std::uint32_t paths : {1u, 3u}) {
    SCOPED_TRACE(paths);
    test_support::TempFolder dir;
    test_support::run_async([&]() -> network::Task<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto service = bare(executor, dir.path);
      auto head = co_await StandInHead::start(
          [](network::Stream& s, const v1::AskRequest&) -> network::Task<void> {
            co_await send_step(s, piece("Hel"));
            co_await send_step(s, piece("lo"));
            co_await send_step(s, done_step());
            (void)co_await s.finish();
          });
      // Bound but never read: the system takes the packets in, so no "port unreachable" comes
      // back. Connecting therefore neither succeeds nor fails early, as it might with a closed
      // port. The socket must stay open for the whole ask.
      boost::asio::ip::udp::socket paused(
          executor, network::SocketAddr(boost::asio::ip::address_v4::loopback(), 0));
      const network::NodeAddr paused_head{
          network::NodeKey::generate().id(), {paused.local_endpoint()}, {}};
      CO_ASSERT_TRUE(give_endpoint(*service, executor, {head->address(), paused_head}));
      service->plans.publish_plan(plan_on(paused_head.id, 1));

      TaskGroup replanning(executor);
      // The service and the id are parameters and not captures, because the lambda is gone while
      // its coroutine still sleeps. The 300 ms let the question start towards the paused head
      // before the plan changes.
      replanning.spawn([](std::shared_ptr<NodeService> s, NodeId next) -> network::Task<void> {
        co_await network::sleep_for(milliseconds(300));
        s->plans.publish_plan(plan_on(next, 2));
      }(service, head->endpoint->id()));
      AskLimits limits;
      // With so long a timeout the connection attempt cannot end by itself in time, so only the
      // new plan can move the question on.
      limits.transport.idle_timeout = seconds(60);  // past the test's own limit
      v1::AskRequest request;
      request.prompt = "hello?";
      request.paths = paths;
      auto [sender, stream] = AskSteps::make(executor);
      auto routed = co_await route_ask(ask_road(service), request, std::move(sender), limits);
      auto asked = co_await collect(stream, std::move(routed));
      co_await replanning.wait();

      EXPECT_TRUE(asked.result.has_value()) << asked.result.error().message;
      CO_ASSERT_TRUE(asked.result.has_value());
      // Each path has to move by itself, so the new head sees one question or three.
      EXPECT_EQ(head->questions.size(), paths);
      std::string text;
      for (const auto& step : asked.steps)
        if (const auto* p = step.piece()) text += *p;
      // With three paths all answers are equal, and the vote passes the text on once, not three
      // times.
      EXPECT_EQ(text, "Hello");
      CO_ASSERT_TRUE(!asked.steps.empty());
      EXPECT_TRUE(asked.steps.back().has_done());
      if (paths > 1) {
        EXPECT_EQ(asked.steps.back().done()->paths, paths);
      }
      EXPECT_EQ(asking_entries(*service), 0u) << "every question out was counted back";
      service->peers.endpoint->close();
      co_await head->stop();
    });
  }
}

// A head that has begun its answer keeps it when a new plan no longer names it: the asker gets
// the whole answer from it, and no other head is asked.
TEST(AskRoute, AnAnswerUnderWayIsKeptWhenThePlanMovesOn) {
  test_support::TempFolder dir;
  test_support::run_async([&]() -> network::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto service = bare(executor, dir.path);
    bool moved_on = false;
    auto head = co_await StandInHead::start(
        [&](network::Stream& s, const v1::AskRequest&) -> network::Task<void> {
          // Sent before the wait, because this piece is what marks the answer as begun.
          co_await send_step(s, piece("one"));
          while (!moved_on) co_await network::sleep_for(milliseconds(10));
          co_await send_step(s, piece("two"));
          co_await send_step(s, done_step());
          (void)co_await s.finish();
        });
    auto next = co_await StandInHead::start(
        [](network::Stream& s, const v1::AskRequest&) -> network::Task<void> {
          co_await send_step(s, piece("from the new head"));
          co_await send_step(s, done_step());
          (void)co_await s.finish();
        });
    CO_ASSERT_TRUE(give_endpoint(*service, executor, {head->address(), next->address()}));
    service->plans.publish_plan(plan_on(head->endpoint->id(), 1));

    v1::AskRequest request;
    request.prompt = "hello?";
    auto stream = ask(ask_road(service), request, executor);
    // Taken before the new plan is published. Without this the plan could change while the head
    // had not yet answered, which is the case of the test above and ends at the other head.
    auto first = co_await stream.next();
    CO_ASSERT_TRUE(first.has_value() && first->has_value());
    EXPECT_EQ(*(*first)->piece(), "one");
    service->plans.publish_plan(plan_on(next->endpoint->id(), 2));
    // Leaves time for the new plan to take effect while the old head is silent; if the question
    // were going to move, it would do so here.
    co_await network::sleep_for(milliseconds(200));
    moved_on = true;
    auto rest = co_await collect(stream, Result<void>{});

    EXPECT_FALSE(rest.failure.has_value()) << *rest.failure;
    // "one" was already taken from the stream, so "two" and Done are left.
    CO_ASSERT_EQ(rest.steps.size(), 2u);
    EXPECT_EQ(*rest.steps[0].piece(), "two");
    EXPECT_TRUE(rest.steps[1].has_done());
    EXPECT_EQ(head->questions.size(), 1u);
    EXPECT_TRUE(next->questions.empty());
    service->peers.endpoint->close();
    co_await head->stop();
    co_await next->stop();
  });
}
