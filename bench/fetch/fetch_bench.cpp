// A window of a model fetched between two members on loopback (QUIC, every slice checked against
// the model's hash with its proof and written to the store), beside a plain copy of a file of the
// same size. Both members run on one thread. The window is the model's single layer; its size in
// MiB is the argument.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>

#include "tavrin/common/files.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/router.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/node/blob_fetch.hpp"
#include "tavrin/service/node/protocols.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::node;
namespace fs = std::filesystem;

namespace {

class Serve : public network::ProtocolHandler {
 public:
  explicit Serve(std::shared_ptr<store::ModelStore> models) : models_(std::move(models)) {}
  network::Task<Result<void>> accept(network::Connection connection) override {
    co_return co_await serve_blobs(models_, std::move(connection));
  }
  std::string debug() const override { return "Serve"; }

 private:
  std::shared_ptr<store::ModelStore> models_;
};

std::shared_ptr<store::ModelStore> open_store(const fs::path& folder) {
  auto m = store::open_model_store_in(folder);
  if (!m) throw std::runtime_error(m.error().message);
  return std::make_shared<store::ModelStore>(std::move(*m));
}

// One layer of `mib` MiB between a small embedding and output.
Bytes model_of(std::uint64_t mib) {
  test_support::TestModelSpec shape;
  shape.layers = 1;
  shape.tensors = {{"token_embd.weight", {256, 16}},
                  {"blk.0.ffn_up.weight", {256, mib * 1024}},
                  {"output_norm.weight", {256}},
                  {"output.weight", {256, 16}}};
  return test_support::make_gguf(shape, 3);
}

void BM_FetchWindow(benchmark::State& state) {
  const auto mib = static_cast<std::uint64_t>(state.range(0));
  test_support::TempFolder dir;
  const fs::path file = dir / "model.gguf";
  if (!write_file_atomic(file, model_of(mib))) {
    state.SkipWithError("cannot write the model");
    return;
  }
  auto holder = open_store(dir / "holder");
  auto model = store::import_model_file(*holder, file, nullptr);
  if (!model) {
    state.SkipWithError(model.error().message.c_str());
    return;
  }
  std::uint64_t bytes = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path here = dir / ("fetcher-" + std::to_string(round++));
    auto fetcher = open_store(here);
    boost::asio::io_context io;
    std::string failure;
    state.ResumeTiming();
    network::run_to_end(
        io,
        [&]() -> network::Task<void> {
          auto ex = co_await boost::asio::this_coro::executor;
          auto a = test_support::bind_loopback(ex);
          auto b = test_support::bind_loopback(ex);
          auto members = std::make_shared<network::MemberSet>(std::vector<NodeId>{a->id(), b->id()});
          network::Router router(a);
          router.add(std::string(kAlpnBlobs), std::make_shared<network::MembersOnly>(std::make_shared<Serve>(holder), members));
          router.spawn();
          auto conn = co_await b->connect(test_support::direct_address(*a), std::string(kAlpnBlobs));
          if (!conn) {
            failure = conn.error().message;
          } else {
            auto got = co_await fetch_window(*conn, *fetcher, model->hash, {0, 1}, std::nullopt, nullptr);
            if (!got) failure = got.error().message;
            conn->close(0, "done");
          }
          b->close();
          co_await router.shutdown();
        },
        std::chrono::seconds(600), std::chrono::milliseconds(20));
    state.PauseTiming();
    store::close_model_store(*fetcher);
    std::error_code ec;
    fs::remove_all(here, ec);
    state.ResumeTiming();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
    bytes += mib << 20;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  store::close_model_store(*holder);
}

void BM_PlainCopy(benchmark::State& state) {
  const auto mib = static_cast<std::uint64_t>(state.range(0));
  test_support::TempFolder dir;
  const fs::path file = dir / "model.gguf";
  if (!write_file_atomic(file, model_of(mib))) {
    state.SkipWithError("cannot write the model");
    return;
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::copy_file(file, dir / "copy.gguf", fs::copy_options::overwrite_existing, ec);
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
    bytes += mib << 20;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_FetchWindow)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlainCopy)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
