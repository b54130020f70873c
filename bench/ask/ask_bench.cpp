// The cost of asking through the node service beside the bare ring: three members in this process
// on loopback, each with its own engine, run a fixture model split over them; a member that is not
// the head asks the question through the service (admission, routing, the ask stream to the head
// and back), and the same ring answers the same prompt straight from the head's ring handle. Both
// are timed the same way, from the request to each piece, and printed side by side with their
// ratio; with --load N the same pairs are measured again while N threads keep the processors busy.
//
//   ask-bench [--model FILE | --layers L] [--threads T] [--generate G] [--runs R] [--load N]
//
// Without --model it writes a small fixture model of L layers; a real-size model comes from the
// fixture tool, e.g. build/release/engine/tavrin-fixture m.gguf --layers 22 --embd 2048 --ff 5632
// --heads 32 --kv-heads 4 --type q8_0 (1.1B parameters, llama-shaped). --threads gives each member
// a budget of T processor cores (its engine's threads); without it each takes its default share.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "arguments.hpp"
#include "median.hpp"
#include "members.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/device/budget.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/joining/join.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/models/models_folder.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/ring/head.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/store/gguf.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::service::root;
using namespace std::chrono;
namespace fs = std::filesystem;
using network::Task;

const std::string kPrompt = "The quick brown fox jumps over the lazy dog";
const std::string kModelName = "fixture";

struct Options {
  std::string model;  // a GGUF file; empty: a fixture model
  std::uint32_t layers = 12;
  std::uint32_t threads = 0;  // each member's budget of cores; 0: none set
  std::uint32_t generate = 32;
  int runs = 5;
  int load = 0;
};

void say(const std::string& line) { std::cerr << "ask-bench: " << line << "\n"; }

using service::root::system_test::eventually;

// The times of one answer: to its first piece, and the whole answer (request to end) per piece.
// The whole answer is the fair figure: the service holds a piece back while it may still begin a
// stop text, which bunches the pieces it passes on.
struct Timing {
  double first_ms = 0;
  double per_token_ms = 0;
  std::size_t pieces = 0;
  double head_gap_ms =
      0;  // the head's own average gap between tokens: the ring's pace on this answer
};

struct PieceClock {
  steady_clock::time_point start = steady_clock::now();
  std::vector<steady_clock::time_point> at;
  void piece() { at.push_back(steady_clock::now()); }
  std::optional<Timing> timing() const {
    if (at.empty()) return std::nullopt;
    Timing t;
    t.first_ms = duration<double, std::milli>(at.front() - start).count();
    t.per_token_ms = duration<double, std::milli>(steady_clock::now() - start).count() /
                     static_cast<double>(at.size());
    t.pieces = at.size();
    return t;
  }
};

Task<std::optional<Timing>> through_service(api::AskPort& api, std::uint32_t generate) {
  v1::AskRequest r;
  r.prompt = kPrompt;
  r.max_tokens = generate;
  r.paths = 1;
  r.temperature = 1e-4f;
  PieceClock clock;
  AskStream stream = co_await api.ask(std::move(r));
  bool failed = false;
  double head_gap = 0;
  while (auto item = co_await stream.next()) {
    if (!*item) {
      say("the question failed: " + item->error().message);
      failed = true;
    } else if ((*item)->piece()) {
      clock.piece();
    } else if (const auto* done = (*item)->done()) {
      head_gap = done->tpot_ms;
    }
  }
  if (failed) co_return std::nullopt;
  auto timing = clock.timing();
  if (timing) timing->head_gap_ms = head_gap;
  co_return timing;
}

Task<std::optional<Timing>> on_the_ring(ring::RingHandlePtr head, std::uint32_t generate) {
  PieceClock clock;
  ring::AnswerSink sink = [&](std::string_view) {
    clock.piece();
    return true;
  };
  const ring::AskerScope nobody;
  ring::SamplingSettings sampling;
  sampling.temperature = 1e-4f;
  auto answered = co_await ring::answer_on_head(std::move(head), kPrompt, sampling, generate, true,
                                                std::move(sink), nobody);
  if (!answered) {
    say("the ring failed: " + answered.error().message);
    co_return std::nullopt;
  }
  auto timing = clock.timing();
  if (timing && answered->average_gap)
    timing->head_gap_ms = duration<double, std::milli>(*answered->average_gap).count();
  co_return timing;
}

using tavrin::bench::median;

struct Pairs {
  std::vector<double> ring_first, ring_token, ask_first, ask_token, ring_gap, ask_gap;
};

void report(const std::string& condition, const Pairs& p) {
  const double rt = median(p.ring_token), at = median(p.ask_token);
  const double rf = median(p.ring_first), af = median(p.ask_first);
  // Under a changing load the ratio of each pair (run one after the other) is the steadier figure.
  std::vector<double> pair_ratios;
  for (std::size_t i = 0; i < p.ring_token.size() && i < p.ask_token.size(); ++i)
    if (p.ring_token[i] > 0) pair_ratios.push_back(p.ask_token[i] / p.ring_token[i]);
  std::cout << fmt::format(
                   "{:<10} {:>16.2f} {:>16.2f} {:>8.3f} {:>10.3f} {:>18.1f} {:>18.1f} {:>8.3f}\n",
                   condition, rt, at, rt > 0 ? at / rt : 0.0, median(pair_ratios), rf, af,
                   rf > 0 ? af / rf : 0.0)
            << std::flush;
  // What the service adds per token beyond the ring's own pace on the same answer.
  std::vector<double> ring_added, ask_added;
  for (std::size_t i = 0; i < p.ring_gap.size() && i < p.ask_gap.size(); ++i) {
    ring_added.push_back(p.ring_token[i] - p.ring_gap[i]);
    ask_added.push_back(p.ask_token[i] - p.ask_gap[i]);
  }
  std::cout << fmt::format(
                   "{:<10} the head's gap: ring {:.2f}, ask {:.2f} ms (ratio {:.3f}); beyond it: "
                   "ring {:.2f}, "
                   "ask {:.2f} ms/token\n",
                   condition, median(p.ring_gap), median(p.ask_gap),
                   median(p.ring_gap) > 0 ? median(p.ask_gap) / median(p.ring_gap) : 0.0,
                   median(ring_added), median(ask_added))
            << std::flush;
}

// Keeps `n` threads spinning until the object goes.
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The layer count of a GGUF file, read from its header.
std::optional<std::uint32_t> layers_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes(1u << 20);
  for (int tries = 0; tries < 8; ++tries) {
    in.clear();
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const auto read = static_cast<std::size_t>(in.gcount());
    auto header = store::parse_gguf_header(std::span(bytes.data(), read));
    if (header) return header->layer_count();
    if (!header.error().needs_more() || read < bytes.size()) {
      say(file.string() + ": " + header.error().text());
      return std::nullopt;
    }
    bytes.resize(std::max<std::size_t>(header.error().need, bytes.size() * 2));
  }
  return std::nullopt;
}

int run(Options o) {
  test_support::TempFolder tmp;
  const std::string engine = (fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine").string();
  ::setenv("TAVRIN_ENGINE", engine.c_str(), 1);
  std::optional<test_support::FixtureModel> fixture;
  fs::path model_file = o.model;
  if (model_file.empty()) {
    say(fmt::format("a fixture model of {} layers", o.layers));
    fixture.emplace(o.layers, 23);
    model_file = fixture->model;
  } else {
    const auto layers = layers_of(model_file);
    if (!layers || *layers < 3) {
      say("the model names no layer count of 3 or more");
      return 1;
    }
    o.layers = *layers;
    say(fmt::format("{}: {} layers, {} MiB", model_file.string(), o.layers,
                    fs::file_size(model_file) >> 20));
  }
  const fs::path asker_dir = tmp / "asker", head_dir = tmp / "head", third_dir = tmp / "third";
  if (!system_test::create_test_cluster(asker_dir, system_test::test_device("asker"))) {
    say("the cluster could not be made");
    return 1;
  }
  // A budget, written before a member's service reads it, holds its engine to `threads` cores.
  auto budget = [&](const fs::path& data) {
    if (o.threads == 0) return true;
    v1::Budget b;
    b.cpu_cores = o.threads;
    b.memory_bytes = 1ull << 34;
    return device::write_budget(data, b).has_value();
  };
  if (!budget(asker_dir)) {
    say("the budget could not be written");
    return 1;
  }
  const auto added = system_test::add_model(asker_dir, model_file, kModelName);
  if (!added) {
    say("the model could not be added");
    return 1;
  }
  const store::Hash hash = *added;

  int code = 1;
  boost::asio::thread_pool blocking(2);
  boost::asio::io_context io;
  const bool ended = network::run_to_end(
      io,
      [&]() -> Task<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto start = [&](const fs::path& data, const char* name) {
          test_support::keep_device_profile(data, system_test::test_device(name));
          return start_service(ServiceOptions{data, system_test::test_device(name),
                                              test_support::loopback(), false, milliseconds(1000)},
                               blocking.get_executor());
        };
        auto asker = co_await start(asker_dir, "asker");
        if (!asker) co_return say("the asker did not start: " + asker.error().message);
        auto& a = *asker->service;
        auto api = node_api_ports(asker->service);
        TaskGroup owner(executor);
        owner.spawn(system_test::confirm_every_join(a.events.subscribe(executor), api.joining));
        auto members_of = [](const NodeService& s) { return s.log.consensus->agreed().members; };
        if (!co_await eventually([&] { return members_of(a).contains(to_hex(a.id().bytes)); },
                                 seconds(60)))
          co_return say("the asker's log did not start");
        // Each joins with a ticket and gets the model before its service starts.
        auto join = [&](const fs::path& data, const char* name) -> Task<bool> {
          auto joined = co_await system_test::join_by_ticket(*api.joining, data, name);
          if (!joined) say(std::string(name) + " did not join: " + joined.error().message);
          co_return joined.has_value() && budget(data) &&
              system_test::add_model(data, model_file, kModelName).has_value();
        };
        if (!co_await join(head_dir, "head")) co_return say("the head did not join");
        auto head = co_await start(head_dir, "head");
        if (!head) co_return say("the head did not start: " + head.error().message);
        if (!co_await join(third_dir, "third")) co_return say("the third did not join");
        auto third = co_await start(third_dir, "third");
        if (!third) co_return say("the third did not start: " + third.error().message);
        std::vector<StartedService*> all{&*asker, &*head, &*third};
        system_test::tell_each_other(all);
        if (!co_await eventually(
                [&] {
                  return members_of(a).size() == 3 &&
                         a.log.consensus->raft->status().membership.membership.voters().size() == 3;
                },
                seconds(120)))
          co_return say("the three did not become one cluster");

        auto& h = *head->service;
        const v1::PlacementPlan plan = system_test::even_plan(
            hash, kModelName, o.layers, {h.id(), a.id(), third->service->id()}, a.id());
        const Bytes plan_bytes = plan.encode_to_bytes();
        const auto signer = consensus::state::SigningKey::from_seed(a.identity.key.seed());
        auto signed_plan = consensus::state::sign_plan(signer, plan_bytes);
        auto written = co_await a.log.consensus->cluster_log->write(std::move(signed_plan));
        if (written.has_value()) co_return say("the plan was not written");
        // The head's ring, as its plan follower opened it (read under the run lock).
        auto head_ring = [&]() -> Task<ring::RingHandlePtr> {
          auto guard = co_await h.plans.run.run_lock.lock();
          const auto& run = h.plans.run.local;
          co_return run.head ? run.head->ring : nullptr;
        };
        const bool running = co_await eventually(
            [&] {
              return std::all_of(all.begin(), all.end(), [](StartedService* s) {
                return s->service->plans.run.stages.with(
                    [](const auto& st) { return !st.empty(); });
              });
            },
            seconds(300));
        if (!running || !co_await head_ring()) co_return say("the plan did not run on the three");

        auto measure = [&](const std::string& condition) -> Task<bool> {
          Pairs p;
          // One of each first, unmeasured: the engines warm up.
          auto warm_ring = co_await head_ring();
          (void)co_await on_the_ring(warm_ring, o.generate);
          (void)co_await through_service(*api.ask, o.generate);
          for (int i = 0; i < o.runs; ++i) {
            // Each goes first in every other pair, so that neither always follows the other.
            auto ring_now = co_await head_ring();
            std::optional<Timing> r, s;
            if (i % 2 == 1) s = co_await through_service(*api.ask, o.generate);
            r = co_await on_the_ring(ring_now, o.generate);
            if (i % 2 == 0) s = co_await through_service(*api.ask, o.generate);
            if (!r || !s) co_return false;
            p.ring_first.push_back(r->first_ms);
            p.ring_token.push_back(r->per_token_ms);
            p.ask_first.push_back(s->first_ms);
            p.ask_token.push_back(s->per_token_ms);
            // The head's own gaps tell the ring's pace from what the service adds on the way.
            say(
                fmt::format("{} {}: ring {:.2f} ms/token, ask {:.2f} ms/token ({} and {} pieces); "
                            "the head's gaps "
                            "{:.2f} and {:.2f} ms",
                            condition, i + 1, r->per_token_ms, s->per_token_ms, r->pieces,
                            s->pieces, r->head_gap_ms, s->head_gap_ms));
            p.ring_gap.push_back(r->head_gap_ms);
            p.ask_gap.push_back(s->head_gap_ms);
          }
          report(condition, p);
          co_return true;
        };
        std::cout << fmt::format("{:<10} {:>16} {:>16} {:>8} {:>10} {:>18} {:>18} {:>8}\n",
                                 "condition", "ring ms/token", "ask ms/token", "ratio",
                                 "pair ratio", "ring first ms", "ask first ms", "ratio")
                  << std::flush;
        bool ok = co_await measure("idle");
        if (ok && o.load > 0) {
          Load load(o.load);
          ok = co_await measure(fmt::format("load {}", o.load));
        }
        if (ok) code = 0;

        for (auto* s : {&*third, &*head, &*asker}) co_await system_test::stop(*s);
        co_await owner.close();
      },
      seconds(1800), milliseconds(300));
  blocking.join();
  if (!ended) {
    say("the bench did not finish in time");
    return 1;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  tavrin::bench::Arguments args(argc, argv, say);
  while (args.next()) {
    const std::string arg = args.option();
    if (arg == "--model")
      o.model = args.value();
    else if (arg == "--threads")
      o.threads = static_cast<std::uint32_t>(std::max(0L, args.number()));
    else if (arg == "--layers")
      o.layers = static_cast<std::uint32_t>(std::max(3L, args.number()));
    else if (arg == "--generate")
      o.generate = static_cast<std::uint32_t>(std::max(2L, args.number()));
    else if (arg == "--runs")
      o.runs = static_cast<int>(std::max(1L, args.number()));
    else if (arg == "--load")
      o.load = static_cast<int>(std::max(0L, args.number()));
    else {
      say("usage: ask-bench [--model FILE | --layers L] [--threads T] [--generate G] [--runs R] "
          "[--load N]");
      return 2;
    }
  }
  return run(o);
}
