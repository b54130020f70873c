// A window of a model fetched between two members on loopback (QUIC, every slice checked against
// the model's hash with its proof and written to the store), against the same endpoints moving as
// many bytes on one bare stream, and against a plain copy of a file of that size. The holder runs
// on a thread of its own, as another device would; the fetcher on the benchmark's thread. The
// window is the model's single layer; its size in MiB is the argument.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/endian/conversion.hpp>

#include <filesystem>
#include <thread>

#include "tavrin/common/files.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/router.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/service/fetch/blob_fetch.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::fetch;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlpnRaw = "tavrin/bench-raw/1";

class Serve : public network::ProtocolHandler {
 public:
  explicit Serve(std::shared_ptr<store::ModelStore> models) : models_(std::move(models)) {}
  network::Task<Result<void>> accept(network::Connection connection) override {
    co_return co_await serve_blobs(models_, std::move(connection), service::core::Output{});
  }
  std::string debug() const override { return "Serve"; }

 private:
  std::shared_ptr<store::ModelStore> models_;
};

// The bare reference: each stream names a byte count (u64) and gets that many bytes back.
class Raw : public network::ProtocolHandler {
 public:
  network::Task<Result<void>> accept(network::Connection connection) override {
    const Bytes block(1u << 20, 0x5a);
    for (;;) {
      auto stream = co_await connection.accept_stream();
      if (!stream) co_return Result<void>{};
      std::array<std::uint8_t, 8> len{};
      if (!co_await stream->read_exact(len)) continue;
      for (std::uint64_t left = boost::endian::load_little_u64(len.data()); left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (!co_await stream->write({block.data(), n})) break;
        left -= n;
      }
      (void)co_await stream->finish();
    }
  }
  std::string debug() const override { return "Raw"; }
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

// The holder's endpoint on its own thread serving the model's store and the bare reference; the
// fetcher's endpoint on the caller's.
struct Members {
  asio::io_context holder_io, fetcher_io;
  std::shared_ptr<network::Endpoint> holder, fetcher;
  std::unique_ptr<network::Router> router;
  std::thread thread;

  explicit Members(std::shared_ptr<store::ModelStore> models) {
    holder = test_support::bind_loopback(holder_io.get_executor());
    fetcher = test_support::bind_loopback(fetcher_io.get_executor());
    auto members =
        std::make_shared<network::MemberSet>(std::vector<NodeId>{holder->id(), fetcher->id()});
    router = std::make_unique<network::Router>(holder);
    router->add(std::string(kAlpnBlobs), std::make_shared<network::MembersOnly>(
                                             std::make_shared<Serve>(std::move(models)), members));
    router->add(std::string(kAlpnRaw),
                std::make_shared<network::MembersOnly>(std::make_shared<Raw>(), members));
    router->spawn();
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(holder_io);
      holder_io.run();
    });
  }
  ~Members() {
    run([this]() -> network::Task<void> {
      fetcher->close();
      co_return;
    });
    asio::post(holder_io, [this] {
      holder->close();
      holder_io.stop();
    });
    thread.join();
  }
  // Runs body on the fetcher's loop; its failure text, empty when it went well.
  std::string run(std::function<network::Task<void>()> body) {
    try {
      if (!network::run_to_end(fetcher_io, std::move(body), std::chrono::seconds(900),
                               std::chrono::milliseconds(20)))
        return "the run did not end in time";
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }
};

// The model written and imported once per size.
struct Holder {
  test_support::TempFolder dir;
  std::shared_ptr<store::ModelStore> models;
  std::optional<store::WindowedModel> model;
  std::string failure;

  explicit Holder(std::uint64_t mib) {
    const fs::path file = dir / "model.gguf";
    if (!write_file_atomic(file, model_of(mib))) {
      failure = "cannot write the model";
      return;
    }
    models = open_store(dir / "holder");
    auto m = store::import_model_file(*models, file, nullptr);
    if (!m)
      failure = m.error().message;
    else
      model = std::move(*m);
  }
  ~Holder() {
    if (models) store::close_model_store(*models);
  }
};

// Ends the benchmark with the round's failure, or counts the round's bytes.
bool round_done(benchmark::State& state, std::string failure, const std::string& ran,
                std::uint64_t& bytes, std::uint64_t mib) {
  if (failure.empty()) failure = ran;
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return false;
  }
  bytes += mib << 20;
  return true;
}

void BM_FetchWindow(benchmark::State& state) {
  const auto mib = static_cast<std::uint64_t>(state.range(0));
  Holder holder(mib);
  if (!holder.failure.empty()) {
    state.SkipWithError(holder.failure.c_str());
    return;
  }
  Members members(holder.models);
  std::uint64_t bytes = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path here = holder.dir / ("fetcher-" + std::to_string(round++));
    auto fetcher = open_store(here);
    std::string failure;
    state.ResumeTiming();
    std::string ran = members.run([&]() -> network::Task<void> {
      auto conn = co_await members.fetcher->connect(test_support::direct_address(*members.holder),
                                                    std::string(kAlpnBlobs));
      if (!conn) {
        failure = conn.error().message;
        co_return;
      }
      auto got =
          co_await fetch_window(*conn, *fetcher, holder.model->hash, {0, 1}, std::nullopt, nullptr);
      if (!got) failure = got.error().message;
      conn->close(0, "done");
    });
    state.PauseTiming();
    store::close_model_store(*fetcher);
    std::error_code ec;
    fs::remove_all(here, ec);
    state.ResumeTiming();
    if (!round_done(state, failure, ran, bytes, mib)) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The same endpoints and the same number of bytes on one stream, nothing checked or kept.
void BM_RawStream(benchmark::State& state) {
  const auto mib = static_cast<std::uint64_t>(state.range(0));
  Members members(nullptr);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::string failure;
    std::string ran = members.run([&]() -> network::Task<void> {
      auto conn = co_await members.fetcher->connect(test_support::direct_address(*members.holder),
                                                    std::string(kAlpnRaw));
      if (!conn) {
        failure = conn.error().message;
        co_return;
      }
      auto stream = co_await conn->open_stream();
      if (!stream) {
        failure = stream.error().message;
        co_return;
      }
      std::array<std::uint8_t, 8> len{};
      boost::endian::store_little_u64(len.data(), mib << 20);
      (void)co_await stream->write(len);
      (void)co_await stream->finish();
      Bytes buffer(1u << 20);
      std::uint64_t got = 0;
      for (;;) {
        auto n = co_await stream->read_some(buffer);
        if (!n) {
          failure = n.error().message;
          break;
        }
        if (*n == 0) break;
        got += *n;
      }
      if (failure.empty() && got != mib << 20) failure = "the stream ended early";
      conn->close(0, "done");
    });
    if (!round_done(state, failure, ran, bytes, mib)) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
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

BENCHMARK(BM_FetchWindow)
    ->Arg(64)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_RawStream)
    ->Arg(64)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_PlainCopy)
    ->Arg(64)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK_MAIN();
