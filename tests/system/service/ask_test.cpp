// A question through the node service on a cluster of three members on loopback: the member that
// asks (holding the cluster key, in this process), the head of the model's ring (a `tavrin-node
// serve` process, so that it can be killed) and a third member (in this process). The test adds a
// fixture model to every store and writes a plan over the three into the cluster log; then the
// asker's answer must be the whole model's greedy answer, a question of three paths must agree,
// keys that may not ask are refused with their texts, the work and the tokens spent reach the
// agreed state, and a head killed in the middle of an answer ends the question with an error.
#include <csignal>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "members.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/consensus/store/lmdb_store.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/joining/join.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/models/models_folder.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/log/cluster_log.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/greedy.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using network::Task;
using system_test::confirm_every_join;
using system_test::eventually;
using system_test::stop;

constexpr std::uint32_t kLayers = 6;
constexpr std::uint32_t kGenerate = 16;
const std::string kPrompt = "The quick brown fox jumps over the lazy dog";
const std::string kModelName = "fixture";

std::string engine_base() { return (fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine").string(); }

v1::DeviceInfo device_named(std::string name) {
  v1::DeviceInfo d;
  d.name = std::move(name);
  d.platform = v1::PLATFORM_LINUX;
  d.cpu_model = "cpu";
  d.cpu_cores = 2;
  d.memory_total_bytes = 1ull << 32;
  d.ledger_version = 2;  // as this build's devices describe themselves
  d.ring_version = 2;
  return d;
}

// g++ 12 destroys class temporaries of an awaited expression twice: every argument of a class
// with a destructor that owns memory is named before the co_await that takes it.

// The greedy answer of the whole model in one engine.
test_support::GreedyAnswer whole_model_answer(const fs::path& model) {
  auto g = test_support::greedy_answer(engine_host::choose_engine_build(engine_base()).string(),
                                       model, kLayers, kPrompt, kGenerate);
  EXPECT_TRUE(g) << g.error().message;
  return g ? *g : test_support::GreedyAnswer{};
}

// What came back of one question: the pieces, the last Done, the error that ended it.
struct Asked {
  std::string text;
  std::optional<v1::AskDone> done;
  std::optional<std::string> error;
  bool answered() const { return done && !error; }
  std::string what() const { return error ? "error: " + *error : "text: " + text; }
};

v1::AskRequest question(std::uint32_t paths = 1, std::string key = {},
                        std::uint32_t max_tokens = kGenerate) {
  v1::AskRequest r;
  r.prompt = kPrompt;
  r.max_tokens = max_tokens;
  r.paths = paths;
  r.api_key = std::move(key);
  return r;
}

// Reads the stream to its end; `on_piece` runs after each piece.
Task<Asked> read_answer(AskStream stream, const std::function<void()>& on_piece = {}) {
  Asked a;
  while (auto item = co_await stream.next()) {
    if (!*item) {
      a.error = item->error().message;
      continue;
    }
    if (const auto* piece = (*item)->piece()) {
      a.text += *piece;
      if (on_piece) on_piece();
    } else if (const auto* done = (*item)->done()) {
      a.done = *done;
    }
  }
  co_return a;
}

Task<Asked> ask(api::AskPort& api, v1::AskRequest request) {
  AskStream stream = co_await api.ask(std::move(request));
  co_return co_await read_answer(std::move(stream));
}

// Reads a program's output while it runs.
// Passes the head's lines on to the test's own output as they come, marked as the head's.
Task<void> read_output(test_support::Program& program) {
  std::size_t out_seen = 0, err_seen = 0;
  auto pass_on = [](const std::string& text, std::size_t& seen) {
    auto end = text.rfind('\n');
    if (end == std::string::npos || end + 1 <= seen) return;
    std::istringstream lines(text.substr(seen, end + 1 - seen));
    for (std::string line; std::getline(lines, line);) std::cerr << "head: " << line << "\n";
    seen = end + 1;
  };
  while (program.running()) {
    program.pump_now();
    pass_on(program.out, out_seen);
    pass_on(program.err, err_seen);
    co_await network::sleep_for(milliseconds(200));
  }
}

std::int64_t today() { return now_unix_ms() / 86'400'000; }
std::uint64_t used_today(const consensus::state::Agreed& agreed, const std::string& who) {
  auto day = agreed.usage.find(today());
  if (day == agreed.usage.end()) return 0;
  auto it = day->second.find(who);
  return it == day->second.end() ? 0 : it->second;
}

TEST(AskThroughTheService, ThreeMembersAnswerAsTheWholeModel) {
  test_support::TempFolder tmp;
  const fs::path asker_dir = tmp / "asker", head_dir = tmp / "head", third_dir = tmp / "third";
  ::setenv("TAVRIN_ENGINE", engine_base().c_str(), 1);
  test_support::FixtureModel model(kLayers, 23);
  const test_support::GreedyAnswer whole = whole_model_answer(model.model);
  ASSERT_GT(whole.generated, 0u);

  ASSERT_TRUE(system_test::create_test_cluster(asker_dir, device_named("asker")));
  const auto hash = system_test::add_model(asker_dir, model.model, kModelName);
  ASSERT_TRUE(hash);

  const unsigned short head_port = test_support::free_loopback_port(false);
  std::optional<test_support::Program> head_serve;
  boost::asio::thread_pool blocking(2);
  test_support::run_async(
      [&]() -> Task<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto start = [&](const fs::path& data, const char* name) {
          test_support::keep_device_profile(data, device_named(name));
          return start_service(ServiceOptions{data, device_named(name), test_support::loopback(),
                                              false, milliseconds(1000)},
                               blocking.get_executor());
        };
        auto asker = co_await start(asker_dir, "asker");
        CO_ASSERT_TRUE(asker.has_value());
        auto& a = *asker->service;
        auto api = node_api_ports(asker->service);
        TaskGroup owner(executor);
        owner.spawn(confirm_every_join(a.events.subscribe(executor), api.joining));
        auto members_of = [](const NodeService& s) { return s.log.consensus->agreed().members; };
        CO_ASSERT_TRUE(co_await eventually(
            [&] { return members_of(a).contains(to_hex(a.id().bytes)); }, seconds(60)));

        // Two devices join with tickets; each gets the model before its service starts.
        auto join = [&](const fs::path& data, const char* name) -> Task<bool> {
          auto joined = co_await system_test::join_by_ticket(*api.joining, data, name);
          EXPECT_TRUE(joined) << (joined ? "" : joined.error().message);
          co_return joined.has_value() &&
              system_test::add_model(data, model.model, kModelName).has_value();
        };
        // Each device serves once it joined, so that the members tell it of the ones after it.
        CO_ASSERT_TRUE(co_await join(head_dir, "head"));
        const NodeId head_id = system_test::node_id_of(head_dir).value();
        // The head serves as a process of its own; its output is read as it comes, so that it
        // never waits on a full pipe.
        test_support::keep_device_profile(head_dir);
        head_serve.emplace(std::string(TAVRIN_NODE_BIN),
                           std::vector<std::string>{
                               "--data", head_dir.string(), "serve", "--listen",
                               "127.0.0.1:" + std::to_string(head_port), "--api", "127.0.0.1:0"},
                           std::vector<std::string>{
                               "HOME=" + (tmp / "home").string(), "PATH=/usr/bin:/bin",
                               "ASAN_OPTIONS=detect_leaks=0", "TAVRIN_ENGINE=" + engine_base()});
        owner.spawn(read_output(*head_serve));
        // The head is on the members' topic once its telemetry reaches the asker.
        CO_ASSERT_TRUE(co_await eventually(
            [&] {
              return a.status.telemetry.with(
                  [&](const auto& all) { return all.contains(head_id); });
            },
            seconds(120)));
        CO_ASSERT_TRUE(co_await join(third_dir, "third"));
        const NodeId third_id = system_test::node_id_of(third_dir).value();
        auto third = co_await start(third_dir, "third");
        CO_ASSERT_TRUE(third.has_value());
        auto& c = *third->service;
        // On a network the third finds the head's address by local discovery, which these tests
        // leave off; here it is told where the head listens.
        c.peers.lookup->set(network::NodeAddr{
            head_id,
            {network::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), head_port)},
            {}});

        // The cluster: three members and three voters, as the asker's log has it.
        CO_ASSERT_TRUE(co_await eventually(
            [&] {
              const auto m = members_of(a);
              return m.contains(to_hex(head_id.bytes)) && m.contains(to_hex(third_id.bytes)) &&
                     a.log.consensus->raft->status().membership.membership.voters().size() == 3;
            },
            seconds(120)));

        // The plan over the three, head first, written by the asker into the cluster log.
        // In ring order head, asker, third: each member reaches the next by the addresses it
        // learnt (the third learnt the head's from the asker when it joined).
        const v1::PlacementPlan plan =
            system_test::even_plan(*hash, kModelName, kLayers, {head_id, a.id(), third_id}, a.id());
        const Bytes plan_bytes = plan.encode_to_bytes();
        const auto signer = consensus::state::SigningKey::from_seed(a.identity.key.seed());
        auto signed_plan = consensus::state::sign_plan(signer, plan_bytes);
        auto written = co_await a.log.consensus->cluster_log->write(std::move(signed_plan));
        CO_ASSERT_TRUE(!written.has_value());
        CO_ASSERT_TRUE(co_await eventually(
            [&] {
              return a.log.consensus->agreed().plans_signed &&
                     c.log.consensus->agreed().plans_signed;
            },
            seconds(60)));

        // From here on the asking path, the head's admission and run, and the bookkeeping tasks.
        for (const NodeService* s : {&a, &c})
          EXPECT_TRUE(s->log.consensus->agreed().plan == plan_bytes) << "no plan";
        // Every member runs its part: its telemetry shows the stage loads of the plan.
        auto runs_part = [&](const NodeId& id) {
          return a.status.telemetry.with([&](const auto& all) {
            auto t = all.find(id);
            return t != all.end() && !t->second.stages.empty() &&
                   t->second.stages.front().plan_version == plan.version;
          });
        };
        CO_ASSERT_TRUE(co_await eventually(
            [&] { return runs_part(head_id) && runs_part(third_id); }, seconds(300)));
        CO_ASSERT_TRUE(co_await eventually(
            [&] { return a.plans.run.stages.with([&](const auto& st) { return !st.empty(); }); },
            seconds(300)));

        auto asking = [&](std::uint32_t paths, std::string_view key) -> Task<Asked> {
          v1::AskRequest request = question(paths, std::string(key));
          co_return co_await ask(*api.ask, std::move(request));
        };
        const Asked one = co_await asking(1, "");
        EXPECT_TRUE(one.answered()) << one.what();
        EXPECT_EQ(one.text, whole.text);
        if (one.done) {
          EXPECT_EQ(one.done->generated_tokens, whole.generated);
          EXPECT_EQ(one.done->prompt_tokens, whole.prompt_tokens);
        }

        // Paths sample at the question's temperature (0.7 when it gives none): one low enough to
        // pick the likeliest token every time makes the three agree with the greedy answer.
        v1::AskRequest three_paths = question(3);
        three_paths.temperature = 1e-4f;
        const Asked three = co_await ask(*api.ask, std::move(three_paths));
        EXPECT_TRUE(three.answered()) << three.what();
        EXPECT_EQ(three.text, whole.text);
        if (three.done) {
          EXPECT_EQ(three.done->paths, 3u);
          EXPECT_EQ(three.done->agreed, 3u);
        }

        // Keys that may not ask.
        const std::string not_ours = "that API key is not one of this cluster's",
                          unknown_key = "tvk-not-a-key";
        const Asked unknown = co_await asking(1, unknown_key);
        EXPECT_EQ(unknown.error, not_ours);
        auto make_key = [&](const char* name, std::uint64_t tokens_day,
                            std::int64_t ends_ms) -> Task<v1::CreateKeyResponse> {
          v1::CreateKeyRequest k;
          k.name = name;
          k.owner = system_test::wire_id(a.id());
          k.system = true;
          k.tokens_day = tokens_day;
          k.ends_unix_ms = ends_ms;
          auto made = co_await api.cluster->create_key(k);
          EXPECT_TRUE(made) << made.error().message;
          co_return made ? *made : v1::CreateKeyResponse{};
        };
        // A system's key is an administrator's by person record.
        v1::SetPersonRequest admin;
        admin.member = system_test::wire_id(a.id());
        admin.role = "admin";
        auto made_admin = co_await api.cluster->set_person(admin);
        EXPECT_TRUE(made_admin) << made_admin.error().message;
        const std::int64_t ends_ms =
            now_unix_ms() + 1500;  // nothing but the asking looks at its end
        const auto ending = co_await make_key("ending", 0, ends_ms);
        co_await network::sleep_for(
            milliseconds(std::max<std::int64_t>(0, ends_ms + 300 - now_unix_ms())));
        const Asked ended = co_await asking(1, ending.key);
        EXPECT_EQ(ended.error, not_ours);
        const auto daily = co_await make_key("daily", 1, 0);
        // The head admits by its own copy of the state: give the key time to reach the followers.
        EXPECT_TRUE(co_await eventually(
            [&] { return c.log.consensus->agreed().keys.contains(daily.id); }, seconds(30)));
        co_await network::sleep_for(seconds(1));
        const Asked first_of_day = co_await asking(1, daily.key);
        EXPECT_TRUE(first_of_day.answered()) << first_of_day.what();
        const std::string daily_who = "key:" + daily.id;
        EXPECT_TRUE(co_await eventually(
            [&] { return used_today(a.log.consensus->agreed(), daily_who) > 0; }, seconds(60)));
        // The head admits by its own copy of the state, which follows the leader's.
        EXPECT_TRUE(co_await eventually(
            [&] { return used_today(c.log.consensus->agreed(), daily_who) > 0; }, seconds(30)));
        co_await network::sleep_for(seconds(2));
        const Asked past_daily = co_await asking(1, daily.key);
        EXPECT_EQ(past_daily.error, "the key «daily» has spent its tokens for today");

        // The work of all three and a ledger batch reach the agreed state; the tokens add up.
        const std::vector<std::string> ring_ids{to_hex(head_id.bytes), to_hex(third_id.bytes),
                                                to_hex(a.id().bytes)};
        const bool ledger = co_await eventually(
            [&] {
              const auto agreed = c.log.consensus->agreed();
              if (!agreed.batches_signed) return false;
              for (const auto& id : ring_ids)
                if (!agreed.ledger.earned.contains(id) ||
                    agreed.ledger.earned.at(id).layer_tokens == 0)
                  return false;
              return true;
            },
            seconds(90));
        EXPECT_TRUE(ledger);
        auto charged = [](const Asked& x) -> std::uint64_t {
          return x.done ? std::uint64_t{x.done->prompt_tokens} + x.done->generated_tokens : 0;
        };
        const std::uint64_t by_asker = charged(one) + 3 * charged(three);
        EXPECT_TRUE(co_await eventually(
            [&] { return used_today(a.log.consensus->agreed(), to_hex(a.id().bytes)) == by_asker; },
            seconds(60)))
            << used_today(a.log.consensus->agreed(), to_hex(a.id().bytes)) << " spent, " << by_asker
            << " answered";
        EXPECT_EQ(used_today(c.log.consensus->agreed(), daily_who), charged(first_of_day));

        // The head killed in the middle of an answer: the question ends with an error, not a Done.
        std::optional<steady_clock::time_point> killed;
        const std::function<void()> kill_head = [&] {
          if (killed) return;
          head_serve->signal(SIGKILL);
          killed = steady_clock::now();
        };
        v1::AskRequest long_question = question(1, {}, 1000);
        AskStream long_answer = co_await api.ask->ask(std::move(long_question));
        const Asked cut = co_await read_answer(std::move(long_answer), kill_head);
        EXPECT_TRUE(killed) << cut.what();
        EXPECT_TRUE(cut.error && !cut.done) << cut.what();
        if (killed) {
          EXPECT_LT(steady_clock::now() - *killed, seconds(60));
        }

        if (head_serve->running()) head_serve->signal(SIGKILL);
        (void)co_await eventually([&] { return !head_serve->running(); }, seconds(30));
        co_await stop(*third);
        co_await stop(*asker);
        co_await owner.close();
      },
      seconds(800), milliseconds(300));
  blocking.join();

  // The head's own copy of the cluster state holds the plan too.
  ASSERT_TRUE(head_serve && !head_serve->running());
  auto opened =
      consensus::store::open_raft_store(head_dir / consensus::store::kRaftStoreFileName,
                                        std::nullopt, tavrin::service::log::log_apply_services());
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->store.current_machine().agreed.plans_signed);
}

}  // namespace
}  // namespace tavrin::service::root
