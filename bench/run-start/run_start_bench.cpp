// The start of a model run: three members in this process on loopback, each with its own engine
// and a budget too small for the whole model alone; the member that holds the model calls
// RunModel and asks its first question as soon as RunModel answers. Measured from the call: the
// answer of RunModel (planning and the write to the cluster log), each member's fetch of its
// windows from the holder over loopback (first seen to last seen, looked at every 2 ms), each
// member's engine running its stage, and the first answered token. The time not spent planning,
// fetching or starting engines is waiting; it is printed beside the fetch.
//
//   run-start-bench [--model FILE | --layers L] [--runs R]
//
// Without --model it writes a small fixture model of L layers. The members keep the windows they
// fetched, so only the first run fetches.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "arguments.hpp"
#include "median.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/models/models_folder.hpp"
#include "tavrin/service/planner/demands.hpp"
#include "tavrin/service/planner/fitness.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "three_members.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::service::root;
using namespace std::chrono;
namespace fs = std::filesystem;
using network::Task;
using system_test::eventually;

const std::string kPrompt = "The quick brown fox jumps over the lazy dog";
const std::string kModelName = "fixture";

struct Options {
  std::string model;
  std::uint32_t layers = 12;
  int runs = 3;
};

void say(const std::string& line) { std::cerr << "run-start-bench: " << line << "\n"; }

double ms_since(steady_clock::time_point from, steady_clock::time_point to) {
  return duration<double, std::milli>(to - from).count();
}

// What the watcher saw of one member, in milliseconds from the RunModel call.
struct Seen {
  std::optional<double> fetch_first, fetch_last, running;
};

// One start: the figures of one run, all from the RunModel call.
struct Start {
  double planned = 0;                     // RunModel answered
  double first_token = 0;                 // the first piece of the first question
  double fetch_begin = 0, fetch_end = 0;  // the earliest and latest fetch seen on any member
  double engines = 0;                     // the last member's stage running
  bool fetched = false;
};

Task<void> pause_for(milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// The first piece of one question, in milliseconds from `from`, or why it was not answered.
Task<std::expected<double, std::string>> first_piece(api::AskPort& api,
                                                     steady_clock::time_point from) {
  v1::AskRequest r;
  r.prompt = kPrompt;
  r.max_tokens = 4;
  r.paths = 1;
  AskStream stream = co_await api.ask(std::move(r));
  std::optional<double> first;
  while (auto item = co_await stream.next()) {
    if (!*item) co_return std::unexpected(item->error().message);
    if ((*item)->piece() && !first) first = ms_since(from, steady_clock::now());
  }
  if (!first) co_return std::unexpected(std::string("an answer without a piece"));
  co_return *first;
}

// Asks as a person would right after RunModel: again after each refusal (the plan may not have
// reached this device's follower yet), 20 ms apart, for at most five minutes.
Task<std::optional<double>> first_answer(api::AskPort& api, steady_clock::time_point from,
                                         int& refusals, std::string& first_refusal) {
  std::string last;
  while (steady_clock::now() - from < minutes(5)) {
    auto answered = co_await first_piece(api, from);
    if (answered) co_return *answered;
    if (refusals++ == 0) first_refusal = answered.error();
    last = answered.error();
    co_await pause_for(milliseconds(20));
  }
  say(fmt::format("no answer in five minutes: {} refusals, the first \"{}\", the last \"{}\"",
                  refusals, first_refusal, last));
  co_return std::nullopt;
}

using tavrin::bench::median;

int run(const Options& o) {
  test_support::TempFolder tmp;
  const std::string engine = (fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine").string();
  ::setenv("TAVRIN_ENGINE", engine.c_str(), 1);
  std::optional<test_support::FixtureModel> fixture;
  if (o.model.empty()) fixture.emplace(o.layers, 23);
  const fs::path model_file = o.model.empty() ? fixture->model : fs::path(o.model);
  const fs::path holder_dir = tmp / "holder", second_dir = tmp / "second",
                 third_dir = tmp / "third";
  if (!system_test::create_test_cluster(holder_dir, system_test::test_device("holder"))) {
    say("the cluster could not be made");
    return 1;
  }
  const auto hash = system_test::add_model(holder_dir, model_file, kModelName);
  if (!hash) {
    say("the model could not be added");
    return 1;
  }
  const auto offered = system_test::two_of_three_offer(holder_dir, *hash);
  if (!offered) return say("the model's header: " + offered.error().message), 1;
  const std::uint64_t offer = *offered;
  const auto model_bytes = static_cast<std::uint64_t>(fs::file_size(model_file));
  say(fmt::format("{}, {:.1f} MiB; each member offers {:.1f} MiB",
                  o.model.empty() ? fmt::format("a fixture model of {} layers", o.layers) : o.model,
                  double(model_bytes) / 1048576.0, double(offer) / 1048576.0));

  int code = 1;
  std::vector<Start> starts;
  boost::asio::thread_pool blocking(2);
  boost::asio::io_context io;
  const bool ended = network::run_to_end(
      io,
      [&]() -> Task<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto three = co_await system_test::start_three_members(holder_dir, second_dir, third_dir,
                                                               blocking.get_executor());
        if (!three) co_return say(three.error().message);
        auto& h = *three->members[0].service;
        auto api = three->api;
        std::vector<StartedService*> all = three->all();
        if (auto set = co_await three->offer_each(offer); !set) co_return say(set.error().message);
        // The whole offer of every member, each fit to take part: on a busy machine memory
        // pressure cuts the offers and the other programs' processor load makes a member unfit
        // (its owner needs it), and the model would not fit then.
        std::string why;
        auto offers = [&](const NodeId& id) {
          return h.status.telemetry.with([&](const auto& t) {
            auto it = t.find(id);
            if (it == t.end() || now_unix_ms() - it->second.unix_ms >= 4000) return false;
            if (it->second.memory_offered_bytes != offer) {
              why = "its offer is cut to " + std::to_string(it->second.memory_offered_bytes) +
                    " bytes";
              return false;
            }
            if (service::planner::device_unfit(it->second)) {
              why = service::planner::unfit_reason(&it->second);
              return false;
            }
            return true;
          });
        };
        say("waiting until the holder sees every member's whole offer, each fit to take part");
        for (auto* s : all)
          if (!co_await eventually([&] { return offers(s->service->id()); }, seconds(900)))
            co_return say("a member did not become able to take part: " + why);

        for (int r = 0; r < o.runs; ++r) {
          std::vector<Seen> seen(all.size());
          bool watching = true;
          const auto called = steady_clock::now();
          auto watch = [&]() -> Task<void> {
            while (watching) {
              const double now = ms_since(called, steady_clock::now());
              for (std::size_t i = 0; i < all.size(); ++i) {
                auto& plans = all[i]->service->plans;
                if (plans.run.fetching.with([](const auto& f) { return f.has_value(); })) {
                  if (!seen[i].fetch_first) seen[i].fetch_first = now;
                  seen[i].fetch_last = now;
                }
                if (!seen[i].running &&
                    plans.run.stages.with([](const auto& st) { return !st.empty(); }))
                  seen[i].running = now;
              }
              co_await pause_for(milliseconds(2));
            }
          };
          TaskGroup watcher(executor);
          watcher.spawn(watch());
          v1::RunModelRequest run;
          run.mode = v1::PLAN_MODE_EVERY_DEVICE;
          run.context = 2048;
          auto started = co_await api.models->run_model(run);
          Start s;
          s.planned = ms_since(called, steady_clock::now());
          if (!started) {
            watching = false;
            co_await watcher.close();
            co_return say("RunModel was refused: " + started.error().message);
          }
          int refusals = 0;
          std::string refusal;
          const auto first = co_await first_answer(*api.ask, called, refusals, refusal);
          watching = false;
          co_await watcher.close();
          if (!first) co_return;
          s.first_token = *first;
          s.fetch_begin = 1e300;
          for (const auto& m : seen) {
            if (m.fetch_first) {
              s.fetched = true;
              s.fetch_begin = std::min(s.fetch_begin, *m.fetch_first);
              s.fetch_end = std::max(s.fetch_end, *m.fetch_last);
            }
            if (m.running) s.engines = std::max(s.engines, *m.running);
          }
          if (!s.fetched) s.fetch_begin = s.fetch_end = 0;
          say(
              fmt::format("run {}: RunModel {:.0f} ms, fetch {:.0f}..{:.0f} ms, engines by {:.0f} "
                          "ms, first token "
                          "{:.0f} ms, {} refusals first{}",
                          r + 1, s.planned, s.fetch_begin, s.fetch_end, s.engines, s.first_token,
                          refusals, refusals ? " (\"" + refusal + "\")" : ""));
          for (std::size_t i = 0; i < seen.size(); ++i)
            say(fmt::format("  member {}: fetch {}..{} ms, running at {} ms", i,
                            seen[i].fetch_first ? fmt::format("{:.0f}", *seen[i].fetch_first) : "-",
                            seen[i].fetch_last ? fmt::format("{:.0f}", *seen[i].fetch_last) : "-",
                            seen[i].running ? fmt::format("{:.0f}", *seen[i].running) : "-"));
          starts.push_back(s);
          // The next run starts from nothing running; the fetched windows stay in the stores,
          // so only the first run fetches.
          if (!co_await api.models->stop_model()) co_return say("StopModel was refused");
          if (!co_await eventually(
                  [&] {
                    return std::all_of(all.begin(), all.end(), [](StartedService* m) {
                      return m->service->plans.run.stages.with(
                          [](const auto& st) { return st.empty(); });
                    });
                  },
                  seconds(60)))
            co_return say("the engines did not stop");
        }
        code = 0;
        co_await three->stop_all();
      },
      seconds(1800), milliseconds(300));
  blocking.join();
  if (!ended) {
    say("the bench did not finish in time");
    return 1;
  }
  if (code != 0 || starts.empty()) return 1;
  std::cout << fmt::format("{:<6} {:>12} {:>12} {:>12} {:>14} {:>14} {:>10}\n", "run",
                           "RunModel ms", "fetch ms", "engines ms", "first token ms",
                           "not fetching", "fetch share");
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const Start& s = starts[i];
    const double fetch = s.fetch_end - s.fetch_begin;
    std::cout << fmt::format("{:<6} {:>12.0f} {:>12.0f} {:>12.0f} {:>14.0f} {:>14.0f} {:>10.2f}\n",
                             i + 1, s.planned, fetch, s.engines, s.first_token,
                             s.first_token - fetch,
                             s.first_token > 0 ? fetch / s.first_token : 0.0);
  }
  std::vector<double> firsts;
  for (const auto& s : starts) firsts.push_back(s.first_token);
  std::cout << fmt::format("median first token {:.0f} ms over {} runs\n", median(firsts),
                           firsts.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  tavrin::bench::Arguments args(argc, argv, say);
  while (args.next()) {
    const std::string arg = args.option();
    if (arg == "--model")
      o.model = args.value();
    else if (arg == "--layers")
      o.layers = static_cast<std::uint32_t>(std::max(3L, args.number()));
    else if (arg == "--runs")
      o.runs = static_cast<int>(std::max(1L, args.number()));
    else {
      say("usage: run-start-bench [--model FILE | --layers L] [--runs R]");
      return 2;
    }
  }
  return run(o);
}
