// The workers of a run's versions against the stand-in worker package: a worker that outlives the
// routes that started it (the node stopping during an export) is still read to its end and its
// record settled, with nothing of the let-go object used after its end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tavrin/service/page/training/version_workers.hpp"
#include "tavrin/test_support/eventually.hpp"
#include "worker_fixture.hpp"

namespace tavrin::service::page::training {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Versions : jobs::fixture::WorkerFixture {
  fs::path run = data / "runs" / "run-1";
  void SetUp() override {
    WorkerFixture::SetUp();
    fs::create_directories(run);
    test_support::write_all(run / "recipe.toml", "[recipe]\nkind = \"image\"\n");
    test_support::write_all(run / "best.npy", "weights");
    test_support::write_all(
        run / "events.jsonl",
        nlohmann::json{{"event", "done"}, {"best", {{"path", (run / "best.npy").string()}}}}
                .dump() +
            "\n");
  }
  // The record's state once the reader settled it at the output's end ("ended" written), else "".
  std::string settled() {
    const auto record = jobs::read_json_file(run / "export.json");
    if (!record.is_object() || !record.contains("ended") || !record["state"].is_string()) return "";
    return record["state"].get<std::string>();
  }
};

TEST_F(Versions, AWorkerLetGoByItsRoutesIsReadToItsEnd) {
  scenario({{"publish",
             {{{"line", {{"event", "progress"}, {"stage", "export"}}}},
              {{"sleep", 1.5}},
              {{"line", {{"event", "done"}, {"path", (run / "exported" / "m.onnx").string()}}}}}}});
  auto versions = std::make_shared<VersionWorkers>(data);
  ASSERT_EQ(versions->start_export("run-1", run, "First one"), std::nullopt);
  EXPECT_EQ(versions->start_export("run-1", run, "again"), std::string(kExportGoing));
  // The routes go, as they do when the node stops; the reader still takes its worker out of the
  // list at the end and settles the record.
  versions.reset();
  EXPECT_TRUE(test_support::eventually([&] { return !settled().empty(); }, 60s));
  EXPECT_EQ(settled(), "done");
  // The reader's last step after its write lets the list go.
  std::this_thread::sleep_for(300ms);
}

}  // namespace
}  // namespace tavrin::service::page::training
