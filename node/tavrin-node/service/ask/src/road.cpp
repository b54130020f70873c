// The road of a question on the asking side: the Ask entry, the routing to a head of the plan (one
// path, or several that vote), one head asked for a whole answer, this device's wait for its own
// head, and the client of "tavrin/ask/1".
#include "tavrin/service/ask/road.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/ask/compare.hpp"
#include "tavrin/service/ask/frames.hpp"
#include "tavrin/service/ask/heads.hpp"
#include "tavrin/service/ask/speed.hpp"
#include "tavrin/service/people/refusal.hpp"

namespace tavrin::service::ask {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using people::Refusal;
using people::RefusalKind;

inline constexpr std::size_t kMostPaths = 8;
inline constexpr float kPathsTemperature = 0.7f;

// What an attempt at a head elsewhere shares with the watch of the plan beside it: whether a step
// of the head's went on to the asker (from then on the attempt is the answer), and whether the
// watch dropped it (from then on nothing of the head's goes on).
struct HeadAttempt {
  bool answering = false;
  bool dropped = false;
};

// `ask_remote`, for an attempt that the watch of the plan may drop (none: never dropped).
asio::awaitable<Result<void>> ask_remote_attempt(network::Endpoint& endpoint,
                                                 network::NodeAddr head, v1::AskRequest request,
                                                 AskSender steps, AskLimits limits,
                                                 std::shared_ptr<HeadAttempt> attempt);

// The refusal of a head whose model's start still holds the run lock.
std::string still_starting(const std::optional<runs::ModelFetch>& fetch) {
  if (!fetch) return "the model is still starting: its layers are loading";
  if (fetch->total_bytes == 0) return "the model is still starting: its layers are being fetched";
  // Exact in 128 bits: a product past 64 bits must not turn a large fetch into a small percentage.
  const auto exact =
      static_cast<unsigned __int128>(fetch->received_bytes) * 100 / fetch->total_bytes;
  const auto percent = static_cast<std::uint64_t>(std::min<unsigned __int128>(exact, 100));
  return fmt::format("the model is still starting: {}% of its layers fetched", percent);
}

std::string head_stopped(const NodeId& head) {
  return fmt::format("the head {} stopped before the answer was done", head.short_text());
}

// A question that comes while the model's part here, or its head elsewhere, is being replaced
// waits at most this long: a backup that holds its layers opens within it, and one that must fetch
// them is better asked again than waited for.
inline constexpr milliseconds kPlacingAgainWait{15'000};
// A head whose telemetry is this old is taken to be gone: its window is being handed on.
inline constexpr std::int64_t kHeadSilentMs = 5000;

std::string placing_again() {
  return "the model is being placed again: ask again in a few seconds";
}

std::string no_model() { return "no model runs in the cluster"; }

Error at_capacity() { return Error(ErrorKind::Capacity, std::string(kAtCapacity)); }
std::string no_head() { return "the plan names no head"; }

// The plan to route by: none, or one without stages, means no model runs.
Result<v1::PlacementPlan> routing_plan(const core::PlanBoard& plans) {
  auto plan = plans.current();
  if (!plan || plan->stages.empty()) return fail(ErrorKind::Unavailable, no_model());
  return std::move(*plan);
}

// The question on this device's own head: the same wait as the acceptor's, then admission and the
// run, whose steps go to `steps`.
asio::awaitable<Result<void>> ask_here(const HeadSide& here, v1::AskRequest request,
                                       AskSender steps, const AskLimits& limits) {
  auto head = co_await wait_for_head(here.run, limits.head_wait);
  if (!head) co_return fail(ErrorKind::Unavailable, std::move(head.error()));
  const NodeId self = here.admission.device.id();
  auto charged = co_await admit_ask(here.admission, self, std::move(request), std::move(steps),
                                    std::move(*head));
  // The ring without room for the question now (its engines' request slots taken): come again.
  if (!charged)
    co_return std::unexpected(charged.error().is(ErrorKind::Capacity) ? at_capacity()
                                                                      : charged.error());
  co_return Result<void>{};
}

std::string head_left(const NodeId& head) {
  return fmt::format("the head {} left the plan before it answered", head.short_text());
}

// Whether the plan on the board still names `head` among its heads.
bool plan_names_head(const core::PlanBoard& plans, const NodeId& head) {
  const auto plan = plans.current();
  if (!plan) return false;
  const auto heads = plan_heads(*plan);
  return std::ranges::find(heads, head) != heads.end();
}

// Waits until the plan no longer names `head` while the attempt has passed nothing of the head's
// on, and then drops the attempt. Once the head answers, or the board is gone, the attempt is
// the answer whatever the plan does: it waits until it is cancelled.
asio::awaitable<void> until_head_leaves(core::PlanBoard plans, NodeId head,
                                        std::shared_ptr<HeadAttempt> attempt) {
  auto changes = plans.changes();
  for (;;) {
    const std::uint64_t seen = changes.version();
    if (attempt->answering) break;
    if (!plan_names_head(plans, head)) {
      attempt->dropped = true;
      co_return;
    }
    if (!co_await changes.changed_since(seen)) break;
  }
  asio::steady_timer never(co_await asio::this_coro::executor, steady_clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

// Asks `head`, this device itself without the network. A head elsewhere that the plan stops naming
// before it answered anything is given up at once, rather than after the connection's time limit:
// a head that is paused or gone is what a new plan replaces. None then: the question is for the
// new plan's head.
asio::awaitable<std::optional<Result<void>>> ask_one(AskRoad road, v1::AskRequest request,
                                                     NodeId head, AskSender steps,
                                                     const AskLimits& limits) {
  if (head == road.head.admission.device.id())
    co_return co_await ask_here(road.head, std::move(request), std::move(steps), limits);
  using namespace asio::experimental::awaitable_operators;
  auto endpoint = road.peers.endpoint();
  network::NodeAddr address{head, {}, {}};  // found in the members' address book
  auto attempt = std::make_shared<HeadAttempt>();
  auto raced = co_await (ask_remote_attempt(*endpoint, std::move(address), std::move(request),
                                            std::move(steps), limits, attempt) ||
                         until_head_leaves(road.head.admission.plans, head, attempt));
  if (raced.index() == 1) {
    spdlog::debug("ask: {}: the question goes to the new plan's head", head_left(head));
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(raced));
}

// One path's whole answer from `head`; none when the head left the plan before it answered.
asio::awaitable<std::optional<Result<PathAnswer>>> path_answer(AskRoad road, v1::AskRequest request,
                                                               NodeId head, AskLimits limits) {
  auto [sender, stream] = AskSteps::make(co_await asio::this_coro::executor);
  auto asked =
      co_await ask_one(std::move(road), std::move(request), head, std::move(sender), limits);
  if (!asked) co_return std::nullopt;
  if (!*asked) co_return std::unexpected(asked->error());
  PathAnswer answer;
  while (auto item = co_await stream.next()) {
    if (!*item) co_return fail(ErrorKind::Failed, std::move(item->error().message));
    if (const auto* piece = (*item)->piece())
      answer.text += *piece;
    else if (const auto* done = (*item)->done())
      answer.done = *done;
  }
  co_return answer;
}

// A question on one of the pool's rings headed here: counted in the ring's in_flight from its
// choice until its run returns, whichever way it returns.
class PoolTurn {
 public:
  PoolTurn(std::uint32_t ring, std::shared_ptr<HeadRing> head)
      : ring_(ring), head_(std::move(head)) {
    head_->in_flight.fetch_add(1);
  }
  PoolTurn(PoolTurn&& other) noexcept : ring_(other.ring_), head_(std::move(other.head_)) {}
  PoolTurn& operator=(PoolTurn&&) = delete;
  ~PoolTurn() { end(); }
  void end() {
    if (head_) head_->in_flight.fetch_sub(1);
    head_.reset();
  }
  std::uint32_t ring() const { return ring_; }
  const std::shared_ptr<HeadRing>& head() const { return head_; }

 private:
  std::uint32_t ring_;
  std::shared_ptr<HeadRing> head_;
};

// The pool ring headed here with the fewest questions in flight, then the fastest over the last
// five minutes, then the lowest number; none when this device heads no pool ring.
asio::awaitable<std::optional<PoolTurn>> choose_pool_ring(PoolHeads& pool) {
  auto guard = co_await pool.lock.lock();
  if (pool.rings.empty()) co_return std::nullopt;
  const std::int64_t now = now_unix_ms();
  std::vector<HeadSpeed> rings;
  rings.reserve(pool.rings.size());
  for (const auto& [number, head] : pool.rings) {
    const auto speed =
        head->speed.with([&](const auto& samples) { return ring_speed(samples, now); });
    rings.push_back({speed.tokens_per_second, number,
                     static_cast<std::uint32_t>(std::max(head->in_flight.load(), 0))});
  }
  const auto chosen = choose_ring(rings);
  if (!chosen) co_return std::nullopt;
  co_return PoolTurn(*chosen, pool.rings.at(*chosen));
}

// Runs the question on a pool ring headed here; a finished answer joins the ring's speed record
// and the answer ends with the proof of the ring's plan.
asio::awaitable<Result<void>> ask_pool_ring(const HeadSide& here, PoolTurn turn,
                                            v1::AskRequest request, AskSender steps) {
  const auto started = steady_clock::now();
  auto entry = std::make_shared<runs::HeadEntry>();
  entry->ring = turn.head()->session;
  // Admitted for the model the ring runs, which the cluster's own plan need not name.
  const auto plan = agreed_ring_plan(here.admission.log, turn.ring());
  std::optional<std::string> model;
  if (plan) model = plan->model ? plan->model->name : std::string();
  const NodeId self = here.admission.device.id();
  auto charged = co_await admit_ask(here.admission, self, std::move(request), steps,
                                    std::move(entry), std::move(model));
  const auto head = turn.head();
  turn.end();
  if (!charged) co_return std::unexpected(charged.error());
  const auto took = duration_cast<milliseconds>(steady_clock::now() - started).count();
  head->speed.with([&](auto& samples) {
    record_answer(samples, {now_unix_ms(), charged->generated, static_cast<std::uint64_t>(took)});
  });
  if (auto proof = ask_proof(here.admission.log, turn.ring())) {
    v1::AskResponse step;
    step.set_proof(std::move(*proof));
    steps.send(std::move(step));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> route_one_path(AskRoad road, v1::AskRequest request, AskSender steps,
                                             const AskLimits& limits) {
  if (auto turn = co_await choose_pool_ring(*road.pool))
    co_return co_await ask_pool_ring(road.head, std::move(*turn), std::move(request),
                                     std::move(steps));
  // Each new plan that drops the head asked before it answered gets the question again.
  for (;;) {
    auto plan = routing_plan(road.head.admission.plans);
    if (!plan) co_return std::unexpected(plan.error());
    auto head = choose_head(*plan, *road.telemetry, *road.asking);
    if (!head) co_return fail(ErrorKind::Unavailable, no_head());
    // A silent head is not asked: the question would wait out the connection's timeout while the
    // leader hands the head's window on.
    const bool head_silent =
        *head != road.head.admission.device.id() && road.telemetry->with([&](const auto& t) {
          auto seen = t.find(*head);
          return seen != t.end() && now_unix_ms() - seen->second.unix_ms > kHeadSilentMs;
        });
    if (head_silent) co_return fail(ErrorKind::Unavailable, placing_again());
    auto counted = begin_asking(*road.asking, *head);
    auto asked = co_await ask_one(road, request, *head, steps, limits);
    if (asked) co_return std::move(*asked);
  }
}

asio::awaitable<Result<void>> route_paths(AskRoad road, v1::AskRequest request, AskSender steps,
                                          const AskLimits& limits) {
  auto plan = routing_plan(road.head.admission.plans);
  if (!plan) co_return std::unexpected(plan.error());
  const auto heads = plan_heads(*plan);
  if (heads.empty()) co_return fail(ErrorKind::Unavailable, no_head());
  const float temperature = request.temperature > 0 ? request.temperature : kPathsTemperature;
  const std::size_t n = std::min<std::size_t>(request.paths, kMostPaths);

  // Every path at once; the results in path order, whatever order they end in.
  auto results = std::make_shared<std::vector<std::optional<Result<PathAnswer>>>>(n);
  TaskGroup paths(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < n; ++i) {
    auto path = path_request(request, heads, temperature, i);
    paths.spawn([](AskRoad r, PathRequest p, AskLimits l,
                   std::shared_ptr<std::vector<std::optional<Result<PathAnswer>>>> out,
                   std::size_t index) -> asio::awaitable<void> {
      // A head that leaves the plan before it answered gives the path to the head in its place
      // among the new plan's heads.
      for (NodeId head = p.head;;) {
        auto counted = begin_asking(*r.asking, head);
        if (auto answer = co_await path_answer(r, p.request, head, l)) {
          (*out)[index] = std::move(*answer);
          co_return;
        }
        auto plan = routing_plan(r.head.admission.plans);
        const auto heads = plan ? plan_heads(*plan) : std::vector<NodeId>{};
        if (heads.empty()) {
          (*out)[index] = fail(ErrorKind::Unavailable, plan ? no_head() : plan.error().message);
          co_return;
        }
        head = heads[index % heads.size()];
      }
    }(road, std::move(path), limits, results, i));
  }
  co_await paths.wait();

  std::vector<std::string> texts;
  std::optional<v1::AskDone> counts;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = (*results)[i];
    if (!r || !*r) {
      if (r) spdlog::debug("ask: path {} failed: {}", i, r->error().message);
      continue;
    }
    texts.push_back((*r)->text);
    if (!counts && (*r)->done) counts = (*r)->done;
  }
  auto chosen = vote(texts);
  if (!chosen) co_return fail(ErrorKind::Unavailable, "no path answered");

  if (auto proof = ask_proof(road.head.admission.log, plan->ring)) {
    v1::AskResponse step;
    step.set_proof(std::move(*proof));
    steps.send(std::move(step));
  }
  v1::AskResponse piece;
  piece.set_piece(std::move(chosen->answer));
  steps.send(std::move(piece));
  v1::AskDone done;
  if (counts) {
    done.prompt_tokens = counts->prompt_tokens;
    done.generated_tokens = counts->generated_tokens;
    done.ttft_ms = counts->ttft_ms;
    done.tpot_ms = counts->tpot_ms;
  }
  done.paths = static_cast<std::uint32_t>(texts.size());
  done.agreed = chosen->agreed;
  v1::AskResponse last;
  last.set_done(done);
  steps.send(std::move(last));
  co_return Result<void>{};
}

// The head, or its endpoint, closed the connection because it has no room for another question.
bool refused_for_room(const network::Connection& connection) {
  const auto info = connection.close_info();
  return info && info->by_peer && info->kind == network::CloseInfo::Kind::application &&
         info->code == network::kCloseBusy;
}

// The kind of answer a failed question gets, from the kind its error was made with (here or on
// the head, whose frame carries it).
// A question too large for the model (its prompt longer than the context) is named as such for
// the clients that branch on it.
Refusal refusal_of(const Error& failure) {
  Refusal refusal{failure.message, api::api_error_kind(failure.kind)};
  if (failure.is(ErrorKind::TooLarge)) refusal.code = std::string(api::kContextLengthExceeded);
  return refusal;
}

// A read of the next frame, or none when the head said nothing for `quiet`.
asio::awaitable<std::optional<Result<std::optional<AskFrame>>>> next_frame(network::Stream& stream,
                                                                           milliseconds quiet) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (read_ask_frame(stream) || network::sleep_for(quiet));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<Result<void>> ask_remote_attempt(network::Endpoint& endpoint,
                                                 network::NodeAddr head, v1::AskRequest request,
                                                 AskSender steps, AskLimits limits,
                                                 std::shared_ptr<HeadAttempt> attempt) {
  const NodeId head_id = head.id;
  auto connection =
      co_await endpoint.connect(std::move(head), std::string(network::kAlpnAsk), limits.transport);
  // A head that cannot be reached is most often one that is gone while the leader hands its
  // window on: the client is told to come again, whatever the link said of it.
  if (!connection) {
    if (connection.error().is(ErrorKind::Capacity)) co_return std::unexpected(at_capacity());
    co_return fail(ErrorKind::Unavailable,
                   fmt::format("the head {} cannot be reached: {}", head_id.short_text(),
                               connection.error().message));
  }
  // Closed on every way out, that of a dropped attempt cancelled mid-read included; the closes
  // below come first, with their reasons.
  struct Closing {
    network::Connection& connection;
    ~Closing() { connection.close(0, ""); }
  } closing{*connection};
  auto stream = co_await connection->open_stream();
  if (!stream) {
    const bool no_room = refused_for_room(*connection);
    connection->close(0, "");
    co_return std::unexpected(no_room ? at_capacity() : stream.error());
  }
  const auto question = request.encode_to_bytes();
  auto sent = co_await write_ask_frame(*stream, kFrameMessage, question);
  if (sent) sent = co_await stream->finish();
  if (!sent) {
    const bool no_room = refused_for_room(*connection);
    connection->close(0, "");
    co_return std::unexpected(no_room ? at_capacity() : sent.error());
  }
  bool done = false;
  bool reader_gone = false;
  while (!done && !reader_gone) {
    auto frame = co_await next_frame(*stream, limits.quiet);
    if (!frame) {
      connection->close(0, "");
      co_return fail(ErrorKind::TimedOut,
                     fmt::format("the head {} said nothing for {} s", head_id.short_text(),
                                 duration_cast<seconds>(limits.quiet).count()));
    }
    if (!*frame) {
      // Dropped without "answered". A head that died or whose answer broke off mid-frame reads as
      // a head that stopped; the limit is the head's fault and says so; a head without room for
      // the question closed before answering.
      const bool no_room = refused_for_room(*connection);
      connection->close(0, "");
      if (no_room) co_return std::unexpected(at_capacity());
      if (frame->error().is(ErrorKind::TooLarge)) co_return std::unexpected(frame->error());
      spdlog::debug("ask: the head {} broke off: {}", head_id.short_text(), frame->error().message);
      co_return fail(ErrorKind::Unavailable, head_stopped(head_id));
    }
    if (!**frame) break;  // the head's side ended
    auto& [kind, payload] = ***frame;
    if (kind == kFrameError || kind == kFrameFailure) {
      connection->close(0, kAnswered);
      co_return std::unexpected(frame_failure(***frame));
    }
    auto step = v1::AskResponse::decode(payload);
    if (!step) {
      connection->close(0, "");
      co_return fail(ErrorKind::Invalid, step.error().message());
    }
    done = step->has_done();
    // A dropped attempt passes nothing on: the question has gone to another head.
    if (attempt && attempt->dropped) co_return fail(ErrorKind::Unavailable, head_left(head_id));
    if (attempt) attempt->answering = true;
    reader_gone = !steps.send(std::move(*step));
  }
  const bool no_room = !done && !reader_gone && refused_for_room(*connection);
  connection->close(0, kAnswered);
  if (no_room) co_return std::unexpected(at_capacity());
  if (!done && !reader_gone) co_return fail(ErrorKind::Unavailable, head_stopped(head_id));
  co_return Result<void>{};
}

}  // namespace

std::optional<v1::PlacementPlan> agreed_ring_plan(const core::LogAccess& log, std::uint32_t ring) {
  auto agreed = log.applied();
  if (!agreed) return std::nullopt;
  const Bytes* encoded = nullptr;
  if (ring == 0) {
    if (agreed->plan) encoded = &*agreed->plan;
  } else if (auto it = agreed->rings.find(ring); it != agreed->rings.end()) {
    encoded = &it->second;
  }
  if (!encoded) return std::nullopt;
  auto plan = v1::PlacementPlan::decode(*encoded);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

asio::awaitable<HeadWait> wait_for_head(runs::HeadRun run, milliseconds wait) {
  // A device that settled an earlier plan (its fault record says how it went) and fetches nothing
  // is having its part replaced, by a new plan or its engine started again: the wait is short, as
  // the layers are here and a question asked again soon meets the part open. A first start, or
  // one that fetches, keeps the whole wait.
  const bool again = run.fault().has_value() && !run.fetching().has_value();
  if (again) wait = std::min(wait, kPlacingAgainWait);
  auto guard = co_await run.settled_until(steady_clock::now() + wait);
  if (!guard) {
    const auto fetch = run.fetching();
    co_return std::unexpected(again && !fetch ? placing_again() : still_starting(fetch));
  }
  const auto& local = run.local(*guard);
  if (local.head) co_return local.head;
  if (local.start_error)
    co_return std::unexpected("the model could not start on its head: " + *local.start_error);
  co_return std::unexpected(fmt::format("this device holds no head (plan {} here{})",
                                        local.plan_version,
                                        local.part ? ", a stage" : ", no part"));
}

asio::awaitable<Result<void>> ask_remote(network::Endpoint& endpoint, network::NodeAddr head,
                                         v1::AskRequest request, AskSender steps,
                                         AskLimits limits) {
  co_return co_await ask_remote_attempt(endpoint, std::move(head), std::move(request),
                                        std::move(steps), limits, nullptr);
}

asio::awaitable<Result<PathAnswer>> ask_head(AskRoad road, v1::AskRequest request, NodeId head,
                                             AskLimits limits) {
  auto answer = co_await path_answer(std::move(road), std::move(request), head, limits);
  if (!answer) co_return fail(ErrorKind::Unavailable, head_left(head));
  co_return std::move(*answer);
}

std::optional<v1::AskProof> ask_proof(const core::LogAccess& log, std::uint32_t ring) {
  auto plan = agreed_ring_plan(log, ring);
  if (!plan) return std::nullopt;
  v1::AskProof proof;
  proof.ring = ring;
  proof.plan_version = plan->version;
  proof.head_layers = plan->edge;
  proof.frames_checked = true;
  for (const auto& stage : plan->stages) {
    auto& s = proof.stages.emplace_back();
    s.node = stage.node;
    s.layer_begin = stage.layer_begin;
    s.layer_end = stage.layer_end;
  }
  return proof;
}

asio::awaitable<Result<void>> route_ask(AskRoad road, v1::AskRequest request, AskSender steps,
                                        AskLimits limits) {
  if (request.paths <= 1)
    co_return co_await route_one_path(std::move(road), std::move(request), std::move(steps),
                                      limits);
  co_return co_await route_paths(std::move(road), std::move(request), std::move(steps), limits);
}

asio::awaitable<void> run_ask_task(AskRoad road, v1::AskRequest request, AskSender steps,
                                   AskLimits limits) {
  auto routed = co_await route_ask(std::move(road), std::move(request), steps, limits);
  if (!routed) steps.fail(refusal_of(routed.error()));
}

api::AskStream ask(AskRoad road, v1::AskRequest request, asio::any_io_executor reader) {
  auto [sender, stream] = AskSteps::make(std::move(reader));
  auto executor = road.executor;
  // The completion keeps a sender so that a task that ends by an exception still ends the answer
  // with a text rather than as if the head had said nothing more.
  asio::co_spawn(executor, run_ask_task(std::move(road), std::move(request), sender),
                 [steps = sender](std::exception_ptr e) {
                   if (!e) return;
                   std::string why = "the question was stopped";
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& failure) {
                     spdlog::debug("ask: the question's task ended: {}", failure.what());
                   } catch (...) {}
                   steps.fail(Refusal{why, RefusalKind::unavailable});
                 });
  return std::move(stream);
}

}  // namespace tavrin::service::ask
