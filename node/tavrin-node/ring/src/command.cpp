/*
 * Runs one side of the ring as a command: without a prompt it serves as a node until its session
 * loop ends, with one it acts as the head and answers. Both sides first open the endpoint, whose
 * accept task fills a connection queue, and then start the engine. The head answers the prompt
 * once, or several times in parallel to measure throughput, and the results become a text report.
 * run_ring_command drives all of it on an io_context of its own and blocks until the outcome is
 * there. The answer goes to standard output and the reports to standard error, so the two can be
 * separated.
 */
#include "tavrin/ring/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tavrin/ring/head_text.hpp"
#include "tavrin/ring/say.hpp"
#include "tavrin/ring/session.hpp"

namespace tavrin::ring {

namespace {

// The message in open_ring_endpoint spells this wait out as 20 s, so the two must be changed
// together.
constexpr std::chrono::seconds kRelayWait{20};
// The most copies of the prompt the head sends at once; each holds its own state.
constexpr std::uint64_t kMaxParallel = 4096;

SamplingSettings greedy() { return SamplingSettings{0, 0.0f, 0, 1.0f, 0.0f}; }

void write_out(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

double seconds_of(std::chrono::nanoseconds d) { return duration_ms(d) / 1000.0; }

}  // namespace

// Opens the endpoint under the node's stored key, which is made on the first start, and begins
// accepting before any engine is loaded. Connections that arrive during the loading wait in the
// queue.
Task<Result<std::shared_ptr<EndpointBundle>>> open_ring_endpoint(const RingSettings& s) {
  auto key = network::load_or_create_node_key(s.key);
  if (!key) co_return std::unexpected(key.error());
  std::vector<std::string> alpns(1, std::string(network::kAlpnTensor));
  auto endpoint =
      co_await network::bind_endpoint_with_relays(*key, std::move(alpns), s.listen, s.relay);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // A relay that does not answer in time is reported but is no failure: the node goes on with
  // direct addresses.
  if (!s.relay.empty() && !co_await (*endpoint)->wait_relay(kRelayWait))
    say("no relay answered in 20 s; only direct addresses work");
  // The address bound, not the one asked for: with port 0 the system chose the port, and this
  // line is where whoever starts the node learns it.
  say(fmt::format("node {} listening on {}", (*endpoint)->id().text(),
                  network::socket_addr_text((*endpoint)->local_addr())));
  auto ex = (*endpoint)->executor();
  auto queue = make_connection_queue(ex, kCommandConnectionQueue);
  auto bundle = std::make_shared<EndpointBundle>();
  bundle->endpoint = *endpoint;
  bundle->connections = queue.queue;
  // The accept task belongs to a group inside the bundle, so the bundle must be kept for as long
  // as connections are to be taken.
  bundle->accepting.emplace(ex, on_ring_task_failure);
  bundle->accepting->spawn(accept_ring_connections(*endpoint, std::move(queue.sender)));
  co_return bundle;
}

Task<Result<RingHandlePtr>> start_ring_head(const RingSettings& s,
                                            std::shared_ptr<EndpointBundle> endpoint) {
  // The callable holds its own copy of the settings and so does not depend on the caller's object
  // while the engine starts.
  std::function<Result<RingContextPtr>()> start = [s]() { return start_ring_engine(s); };
  auto context = co_await start_window_engine(std::move(start));
  if (!context) co_return std::unexpected(context.error());
  co_return check_window_plan(*context, s, std::move(endpoint));
}

// Writes the answer piece by piece as it is made and returns the figures for the report. The
// prompt is checked before the endpoint is opened, so a missing one costs neither a bind nor an
// engine start.
Task<Result<HeadResult>> run_ring_head(RingSettings s) {
  if (!s.prompt) co_return fail("the head needs a prompt");
  auto endpoint = co_await open_ring_endpoint(s);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto handle = co_await start_ring_head(s, *endpoint);
  if (!handle) co_return std::unexpected(handle.error());
  AnswerSink sink = [](std::string_view piece) {
    write_out(piece);
    return true;
  };
  const AskerScope nobody;
  const SamplingSettings sampling = greedy();
  auto result = co_await answer_on_head(*handle, *s.prompt, sampling, s.generate, true,
                                        std::move(sink), nobody);
  if (!result) co_return result;
  // The pieces end without a line break of their own here, so one is added once the answer is
  // complete.
  write_out("\n");
  (*endpoint)->endpoint->close();
  co_return result;
}

// Unlike the head it has no answer to return: it ends when run_ring_session ends, and an error can
// come only from the endpoint or the engine start.
Task<Result<void>> run_ring_node(RingSettings s) {
  auto endpoint = co_await open_ring_endpoint(s);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  std::function<Result<RingContextPtr>()> start = [s]() { return start_ring_engine(s); };
  auto context = co_await start_window_engine(std::move(start));
  if (!context) co_return std::unexpected(context.error());
  NodeLoopSettings loop;
  loop.connections = (*endpoint)->connections;
  loop.endpoint = (*endpoint)->endpoint;
  loop.peers = ring_peers(s);
  loop.prev = s.prev;
  loop.context = *context;
  co_await run_ring_session(std::move(loop));
  co_return Result<void>{};
}

namespace {

// One copy of the prompt: waits for its arrival time, answers, stores the result in its own slot
// and then reports itself done. Handle, prompt and results are taken by value, because the
// coroutine runs on after the loop iteration that spawned it.
Task<void> one_of_many(RingHandlePtr handle, std::string prompt, std::uint32_t max_tokens,
                       std::chrono::nanoseconds arrival,
                       std::shared_ptr<std::vector<Result<HeadResult>>> results, std::size_t index,
                       Sender<std::size_t> done) {
  if (arrival > std::chrono::nanoseconds::zero()) co_await sleep_for(arrival);
  // The text of parallel answers is thrown away; only their figures are used.
  AnswerSink quiet = [](std::string_view) { return true; };
  const AskerScope nobody;
  const SamplingSettings sampling = greedy();
  (*results)[index] = co_await answer_on_head(handle, std::move(prompt), sampling, max_tokens, true,
                                              std::move(quiet), nobody);
  co_await done.send(index);
}

}  // namespace

// All or nothing: the first error in the order of the slots, not of time, replaces the whole list.
Result<std::vector<HeadResult>> collect_head_results(std::vector<Result<HeadResult>> results) {
  std::vector<HeadResult> out;
  out.reserve(results.size());
  for (auto& r : results) {
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Task<Result<ParallelOutcome>> run_parallel_head(RingSettings s, std::uint64_t count,
                                                std::chrono::milliseconds over) {
  if (!s.prompt) co_return fail("the head needs a prompt");
  auto endpoint = co_await open_ring_endpoint(s);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto handle = co_await start_ring_head(s, *endpoint);
  if (!handle) co_return std::unexpected(handle.error());
  // Taken after the engine has started, so loading is not part of the elapsed time; the spread of
  // the arrivals is.
  const auto start = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  // Every slot starts as an error, so a copy that ends by an exception before storing its result
  // makes collect_head_results fail instead of passing as an empty answer.
  auto results = std::make_shared<std::vector<Result<HeadResult>>>(count, fail("not run"));
  auto done = make_channel<std::size_t>(ex, count);
  TaskGroup copies(ex, on_ring_task_failure);
  // The copies arrive evenly over `over`, the first at once, as people of an office ask one after
  // another; each copy's first token is timed from its own arrival.
  const auto spread = std::chrono::duration_cast<std::chrono::nanoseconds>(over);
  // Copy i arrives at i/count of the spread: four copies over 10 s start at 0, 2.5, 5 and 7.5 s.
  // The last one starts before the end of the spread, not at it. The count must not be zero;
  // run_ring_command gets here only with two or more.
  for (std::size_t i = 0; i < count; ++i)
    copies.spawn(
        one_of_many(*handle, *s.prompt, s.generate,
                    spread * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(count),
                    results, i, done.sender));
  // Gives up this function's own sender, so that the channel ends when the last copy's sender is
  // gone. Otherwise a copy that failed before sending would leave the loop below waiting for ever.
  done.sender.reset();
  for (std::uint64_t i = 0; i < count; ++i)
    if (!co_await done.receiver.receive()) break;
  co_await copies.wait();
  auto list = collect_head_results(std::move(*results));
  if (!list) co_return std::unexpected(list.error());
  ParallelOutcome out;
  out.results = std::move(*list);
  out.elapsed = Clock::now() - start;
  out.over = over;
  (*endpoint)->endpoint->close();
  co_return out;
}

// The lines on speed appear only when the result carries an average gap. An average of 50 ms is
// shown as 20.00 tokens/s.
std::string head_report(const HeadResult& r) {
  std::string out =
      fmt::format("tavrin: {} prompt tokens, {} generated; first token after {:.0f} ms\n",
                  r.prompt_tokens, r.tokens.size(), duration_ms(r.first_token));
  if (r.average_gap) {
    const double ms = duration_ms(*r.average_gap);
    out += fmt::format("tavrin: {:.1f} ms per output token ({:.2f} tokens/s)\n", ms,
                       1.0 / (ms / 1000.0));
    out += fmt::format("tavrin: the longest pause between two tokens was {:.0f} ms\n",
                       duration_ms(r.longest_gap));
  }
  return out;
}

std::string parallel_report(const ParallelOutcome& o) {
  std::uint64_t tokens = 0;
  double gaps = 0;
  for (const auto& r : o.results) {
    tokens += r.tokens.size();
    if (r.average_gap) gaps += seconds_of(*r.average_gap);
  }
  const double elapsed = seconds_of(o.elapsed);
  // One instead of zero for an empty list, so the average below does not divide by zero.
  const double n = o.results.empty() ? 1.0 : static_cast<double>(o.results.size());
  const std::string arriving = o.over > std::chrono::milliseconds::zero()
                                   ? fmt::format("arriving over {:.1f} s", seconds_of(o.over))
                                   : std::string("at once");
  // The joint rate divides all tokens by the whole elapsed time, arrivals included, so a wide
  // spread lowers it even when each single answer is fast.
  std::string out = fmt::format(
      "tavrin: {} prompts {}, {} tokens in {:.1f} s: {:.2f} tokens/s together, {:.1f} ms per "
      "token each\n",
      o.results.size(), arriving, tokens, elapsed, static_cast<double>(tokens) / elapsed,
      gaps / n * 1000.0);
  // How long the first answer waited for its first token, and the last: a head that ran every
  // prompt before any answer shows both late.
  if (!o.results.empty()) {
    const auto [soonest, latest] = std::ranges::minmax(o.results, {}, &HeadResult::first_token);
    out += fmt::format(
        "tavrin: first tokens after {:.0f} ms (the first answer) to {:.0f} ms (the last)\n",
        duration_ms(soonest.first_token), duration_ms(latest.first_token));
    out += fmt::format("tavrin: 95% of the first tokens within {:.0f} ms of their prompt\n",
                       duration_ms(first_token_percentile(o.results, 95)));
  }
  return out;
}

// Returns a time that really occurred, with no interpolation, and zero for an empty list. For 200
// answers and 95 percent the rank is (19000 + 99) / 100 = 190, the entry at index 189; for 10
// answers it is 10, the slowest. A percentage above 100 counts as 100.
std::chrono::nanoseconds first_token_percentile(const std::vector<HeadResult>& results,
                                                unsigned percent) {
  if (results.empty()) return {};
  std::vector<std::chrono::nanoseconds> firsts;
  firsts.reserve(results.size());
  for (const auto& r : results) firsts.push_back(r.first_token);
  std::ranges::sort(firsts);
  // The nearest rank: the smallest time that at least `percent` of the answers are within.
  const std::size_t rank = (firsts.size() * std::min(percent, 100u) + 99) / 100;
  // Zero percent gives rank 0, which is raised to 1 so that the index does not wrap; the result is
  // then the fastest answer.
  return firsts[std::max<std::size_t>(rank, 1) - 1];
}

Result<void> run_ring_command(RingSettings settings, std::uint64_t copies,
                              std::chrono::milliseconds over) {
  // The limit concerns only the head: without a prompt `copies` is not used at all.
  if (settings.prompt && copies > kMaxParallel)
    return fail(fmt::format("{} prompts at once are too many: at most {}", copies, kMaxParallel));
  asio::io_context io;
  // Stays empty if the loop runs out of work before the main task reports; the last line then
  // returns an error instead of reading a missing result.
  std::optional<Result<void>> outcome;
  // Runs once, when the main task ends. An exception that escaped the task is turned into an error
  // result, so the caller of the command sees failures in one form.
  auto finish = [&](std::exception_ptr e, Result<void> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        r = fail(x.what());
      } catch (...) {
        r = fail("the ring ended abnormally");
      }
    }
    outcome = std::move(r);
    // Background tasks, such as the accept loop, may still be pending and would keep the loop
    // running, so it is stopped as soon as the outcome is known.
    io.stop();
  };
  // The coroutine uses the variables captured by reference and the lambda object itself after each
  // suspension. Both are locals of this function, which blocks in `io.run`, so they outlive it.
  auto side = [&]() -> Task<Result<void>> {
    if (!settings.prompt) co_return co_await run_ring_node(settings);
    // Zero copies are treated like one: a single answer, written out as it comes.
    if (copies <= 1) {
      auto r = co_await run_ring_head(settings);
      if (!r) co_return std::unexpected(r.error());
      std::fputs(head_report(*r).c_str(), stderr);
      // With the statistics asked for: how well the drafts guessed.
      if (stats_wanted() && r->guessed > 0)
        say(fmt::format(
            "stats: {} of {} guessed tokens confirmed ({:.0f} %)", r->confirmed, r->guessed,
            100.0 * static_cast<double>(r->confirmed) / static_cast<double>(r->guessed)));
      co_return Result<void>{};
    }
    auto r = co_await run_parallel_head(settings, copies, over);
    if (!r) co_return std::unexpected(r.error());
    std::fputs(parallel_report(*r).c_str(), stderr);
    co_return Result<void>{};
  };
  asio::co_spawn(io, side(), finish);
  io.run();
  // What the ring started winds down (the endpoint is closed) before the engines stop.
  io.restart();
  // Bounded, so a task that does not end cannot hold the command open. The restart before it is
  // needed because a stopped context would return at once without running anything.
  io.run_for(std::chrono::milliseconds(500));
  return outcome ? std::move(*outcome) : fail("the ring ended abnormally");
}

}  // namespace tavrin::ring
