// A model run through the node service where one of three members offers a GPU: Mesa's software
// Vulkan device, admitted as a GPU by TAVRIN_VULKAN_CPU_DEVICES. Neither processor member can hold
// the model's head, and the GPU member's main memory holds only the input side, so the plan puts
// layers on that member's GPU; the member runs them on the GPU build of the engine, says so in its
// telemetry, and the answer is the whole model's greedy text on one processor engine. Then the GPU
// goes away mid-answer: that answer ends, the member's part runs again on its processor, and the
// next answer is the model's again.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "asking.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/task_group.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/cluster_records.hpp"
#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/probes.hpp"
#include "tavrin/joining/join.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/models/models_folder.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/service/planner/demands.hpp"
#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/service/runs/part.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/store/model_store.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/greedy.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "three_members.hpp"

namespace tavrin::service::root {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using network::Task;
using system_test::add_model;
using system_test::Asked;
using system_test::eventually;
using system_test::node_of;
using system_test::test_device;

constexpr std::uint32_t kLayers = 6;
constexpr std::uint32_t kGenerate = 8;  // the software device is slow
const std::string kPrompt = "The quick brown fox jumps over the lazy dog";
const std::string kModelName = "fixture";

std::string engine_base() { return (fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine").string(); }

Task<Asked> ask(api::AskPort& api) { return system_test::ask(api, kPrompt, kGenerate); }

// The device as the service start-up would describe it with the GPU that the GPU build lists.
v1::Accelerator listed_gpu(const engine_host::GpuProbe& g) {
  v1::Accelerator a;
  a.name = g.name;
  a.backend = static_cast<decltype(a.backend)>(g.backend);
  a.memory_bytes = g.free != 0 ? g.free : g.total;
  a.measured_bandwidth_gbps = static_cast<float>(g.bandwidth / 1e9);
  a.measured_fp16_tflops = static_cast<float>(g.flops / 1e12);
  a.shares_memory = g.integrated;
  return a;
}

TEST(RunModelOnAGpu,
     TheMemberThatOffersItsGpuRunsItsLayersThereUntilTheGpuGoesAndTheAnswerIsTheModels) {
  test_support::TempFolder tmp;
  ::setenv("TAVRIN_ENGINE", engine_base().c_str(), 1);
  ::unsetenv("GGML_VK_VISIBLE_DEVICES");
  test_support::FixtureModel model(kLayers, 23);
  // The whole model's greedy text on one processor engine, before the software device is admitted.
  const auto whole =
      test_support::greedy_answer(engine_base(), model.model, kLayers, kPrompt, kGenerate);
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_GT(whole->generated, 0u);
  ::setenv("TAVRIN_VULKAN_CPU_DEVICES", "1", 1);
  // The Vulkan loader reads the software driver from a copy of its file, which the test removes
  // later to take the GPU away.
  const fs::path driver = tmp / "software_icd.json";
  {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/share/vulkan/icd.d", ec))
      if (entry.path().filename().string().starts_with("lvp_icd"))
        fs::copy_file(entry.path(), driver, ec);
  }
  ASSERT_TRUE(fs::exists(driver)) << "Mesa's software Vulkan driver is not installed";
  ::setenv("VK_DRIVER_FILES", driver.c_str(), 1);
  ::setenv("VK_ICD_FILENAMES", driver.c_str(), 1);
  const fs::path gpu_engine = fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine-gpu";
  auto listed = engine_host::probe_gpus(gpu_engine, minutes(3));
  ASSERT_TRUE(listed && listed->size() == 1 && listed->front().probed)
      << (listed ? "" : listed.error().display());
  const v1::Accelerator gpu = listed_gpu(listed->front());
  // The process's engine choice, made before the members start as a serve's start-up makes it:
  // the members share this process, and its re-detection then has nothing to find for them.
  engine_host::choose_engine_build(engine_base());
  ASSERT_TRUE(engine_host::engine_choice_is_gpu());
  std::cerr << "listed " << gpu.name << ": " << listed->front().total << " bytes, "
            << listed->front().free << " free, " << gpu.measured_bandwidth_gbps << " GB/s, "
            << gpu.measured_fp16_tflops << " TFLOPS\n";

  const fs::path holder_dir = tmp / "holder", second_dir = tmp / "second", third_dir = tmp / "gpu";
  ASSERT_TRUE(system_test::create_test_cluster(holder_dir, test_device("holder")));
  const auto hash = add_model(holder_dir, model.model, kModelName);
  ASSERT_TRUE(hash);
  const auto offered = system_test::two_of_three_offer(holder_dir, *hash);
  ASSERT_TRUE(offered) << offered.error().message;
  const auto demands = system_test::demands_of(holder_dir, *hash);
  ASSERT_TRUE(demands) << demands.error().message;
  // Two thirds of the two-member offer beyond the engine's own room each: neither processor holds
  // the model's input and output sides with a layer, so neither can be the head. The third member
  // offers its GPU and, beside its engine, main memory for the input side (the token embeddings,
  // which the engine keeps in main memory whatever runs on the GPU) and no layer more: the head
  // is there, its layers and output on the GPU.
  const std::uint64_t offer =
      system_test::kEngineOverhead + (*offered - system_test::kEngineOverhead) * 2 / 3;
  const std::uint64_t gpu_member_offer =
      system_test::kEngineOverhead + demands->head_bytes + (1u << 20);

  boost::asio::thread_pool blocking(2);
  test_support::run_async(
      [&]() -> Task<void> {
        auto describe = [&](std::string name) {
          auto d = test_device(name);
          if (name == "gpu") d.accelerators.insert(d.accelerators.begin(), gpu);
          return d;
        };
        // The checks on the running cluster, whose members stop after them however they end.
        auto on_the_cluster = [&](system_test::ThreeMembers& three) -> Task<void> {
          auto& h = *three.members[0].service;
          auto api = three.api;
          std::vector<StartedService*> all = three.all();
          const std::array<std::uint64_t, 3> offers{offer, offer, gpu_member_offer};
          for (std::size_t i = 0; i < 3; ++i) {
            v1::Budget b;
            b.memory_bytes = offers[i];
            auto set = co_await node_api_ports(three.members[i].service).device->set_budget(b);
            CO_ASSERT_TRUE(set.has_value());
          }
          const NodeId gpu_member = three.members[2].service->id();
          auto offers_gpu = [&] {
            return h.status.devices.with([&](const auto& devices) {
              auto it = devices.find(gpu_member);
              return it != devices.end() &&
                     std::any_of(
                         it->second.accelerators.begin(), it->second.accelerators.end(),
                         [](const v1::Accelerator& a) { return a.backend == v1::BACKEND_VULKAN; });
            });
          };
          CO_ASSERT_TRUE(co_await eventually(offers_gpu, seconds(60)));
          CO_ASSERT_TRUE(co_await eventually(
              [&] {
                return h.status.telemetry.with([&](const auto& t) {
                  for (std::size_t i = 0; i < 3; ++i) {
                    auto it = t.find(all[i]->service->id());
                    if (it == t.end() || it->second.memory_offered_bytes == 0 ||
                        it->second.memory_offered_bytes > offers[i] ||
                        now_unix_ms() - it->second.unix_ms >= 4000)
                      return false;
                  }
                  return true;
                });
              },
              seconds(60)));

          v1::RunModelRequest run;
          run.mode = v1::PLAN_MODE_LATENCY;
          run.context = 2048;
          auto started = co_await api.models->run_model(run);
          for (int again = 0; again < 2 && !started &&
                              started.error().message == "no plan was found in the time allowed";
               ++again)
            started = co_await api.models->run_model(run);
          EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
          if (!started) co_return;
          CO_ASSERT_TRUE(started->plan.has_value());
          const v1::PlacementPlan plan = *started->plan;
          const v1::Stage* on_gpu = nullptr;
          for (const auto& s : plan.stages) {
            std::cerr << "stage " << (node_of(s) ? node_of(s)->short_text() : "?") << " layers "
                      << s.layer_begin << ".." << s.layer_end << " gpu " << s.gpu << " gpu_layers "
                      << s.gpu_layers << "\n";
            if (node_of(s) == gpu_member && s.gpu_layers > 0) on_gpu = &s;
          }
          CO_ASSERT_TRUE(on_gpu != nullptr);
          EXPECT_EQ(on_gpu->gpu, 1u);

          StartedService* gpu_service = all[2];
          CO_ASSERT_TRUE(co_await eventually(
              [&] {
                return std::all_of(all.begin(), all.end(), [&](StartedService* s) {
                  const auto current = s->service->plans.current_view();
                  if (!current || current->version != plan.version) return false;
                  if (!runs::part_of_plan(*current, s->service->id())) return true;
                  return s->service->plans.run.stages.with([&](const auto& st) {
                    return !st.empty() && st.front().plan_version == plan.version;
                  });
                });
              },
              seconds(400)));
          // The member runs its layers on the GPU build, with the plan's layers on the device, and
          // the cluster hears so.
          gpu_service->service->plans.run.stages.with([&](const auto& st) {
            EXPECT_FALSE(st.empty());
            if (!st.empty()) EXPECT_EQ(st.front().gpu_layers_loaded, on_gpu->gpu_layers);
          });
          EXPECT_TRUE(co_await eventually(
              [&] {
                return h.status.telemetry.with([&](const auto& t) {
                  auto it = t.find(gpu_member);
                  return it != t.end() && !it->second.stages.empty() &&
                         it->second.stages.front().plan_version == plan.version &&
                         it->second.stages.front().gpu_layers_loaded == on_gpu->gpu_layers;
                });
              },
              seconds(30)));
          const Asked answer = co_await ask(*api.ask);
          EXPECT_TRUE(answer.answered()) << answer.what();
          EXPECT_EQ(answer.text, whole->text);

          // The GPU goes away in the middle of an answer: its driver's file goes, as an uninstalled
          // driver's would, and the engine that ran on it is killed, as the driver's loss kills it.
          const pid_t gpu_engine_pid =
              gpu_service->service->plans.run.local.engine->engine->engine->pid();
          v1::AskRequest question;
          question.prompt = kPrompt;
          question.max_tokens = kGenerate;
          question.paths = 1;
          AskStream stream = co_await api.ask->ask(std::move(question));
          Asked in_flight;
          bool gone = false;
          while (auto item = co_await stream.next()) {
            if (!*item) {
              in_flight.error = item->error().message;
            } else if (const auto* piece = (*item)->piece()) {
              in_flight.text += *piece;
            } else if (const auto* done = (*item)->done()) {
              in_flight.done = *done;
            }
            if (!gone) {
              gone = true;
              fs::remove(driver);
              EXPECT_EQ(::kill(gpu_engine_pid, SIGKILL), 0);
            }
          }
          // The answer in flight ends, with its error at worst, and its stream ends after it.
          EXPECT_TRUE(gone);
          EXPECT_TRUE(in_flight.done || in_flight.error) << in_flight.what();
          std::cerr << "the answer in flight: " << in_flight.what() << "\n";

          // The member's part runs again with none of its layers on the GPU, and the cluster hears
          // that the device has no GPU now.
          CO_ASSERT_TRUE(co_await eventually(
              [&] {
                const auto current = gpu_service->service->plans.current_view();
                const bool part_on_processor =
                    gpu_service->service->plans.run.stages.with([&](const auto& st) {
                      return current && !st.empty() &&
                             st.front().plan_version == current->version &&
                             st.front().gpu_layers_loaded == 0;
                    });
                return part_on_processor && !offers_gpu();
              },
              seconds(400)));
          const Asked after = co_await ask(*api.ask);
          EXPECT_TRUE(after.answered()) << after.what();
          EXPECT_EQ(after.text, whole->text);

          auto stopped = co_await api.models->stop_model();
          EXPECT_TRUE(stopped.has_value());
        };
        auto three = co_await system_test::start_three_members(holder_dir, second_dir, third_dir,
                                                               blocking.get_executor(), describe);
        if (!three) {
          ADD_FAILURE() << three.error().message;
          co_return;
        }
        co_await on_the_cluster(*three);
        co_await three->stop_all();
      },
      seconds(900), milliseconds(300));
  blocking.join();
  ::unsetenv("TAVRIN_VULKAN_CPU_DEVICES");
  ::unsetenv("VK_DRIVER_FILES");
  ::unsetenv("VK_ICD_FILENAMES");
}

}  // namespace
}  // namespace tavrin::service::root
