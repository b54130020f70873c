#pragma once
// Runs one test coroutine on its own single-threaded io_context, bounded in time; endpoints on
// loopback; real engines on a fixture model made by the fixture tool.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "tavrin/network/run.hpp"
#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/link.hpp"
#include "tavrin/ring/channel.hpp"
#include "tavrin/ring/context.hpp"

namespace tavrin::ring::testing {

namespace fs = std::filesystem;

inline void run_async(std::function<Task<void>()> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  asio::io_context io;
  bool done = network::run_to_end(io, std::move(body), limit, std::chrono::milliseconds(50));
  ASSERT_TRUE(done) << "the test did not finish in " << limit.count() << " s";
}

inline network::SocketAddr loopback() { return network::SocketAddr(asio::ip::make_address("127.0.0.1"), 0); }

inline std::shared_ptr<network::Endpoint> must_bind(asio::any_io_executor ex, network::NodeKey key = network::NodeKey::generate(),
                                                unsigned short port = 0) {
  network::EndpointConfig config{key, network::SocketAddr(asio::ip::make_address("127.0.0.1"), port), {}, nullptr,
                             {std::string(network::kAlpnTensor)}, network::link_transport_settings(), nullptr};
  auto ep = network::Endpoint::bind(ex, std::move(config));
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().message);
  return ep ? *ep : nullptr;
}

inline network::PeerAddr address_of(const network::Endpoint& ep) { return network::PeerAddr{ep.id(), ep.local_addr()}; }

// A temporary folder with a fixture model of `layers` layers, removed at the end.
struct FixtureModel {
  fs::path dir, model;
  explicit FixtureModel(int layers) {
    dir = fs::temp_directory_path() / ("tavrin-ring-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    model = dir / "model.gguf";
    const std::string cmd = std::string(TAVRIN_FIXTURE_TOOL) + " " + model.string() + " --layers " +
                            std::to_string(layers) + " --seed 5";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  ~FixtureModel() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

inline std::string engine_program() {
  return engine_host::choose_engine_build(fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine").string();
}

// A fixture model of kLayers layers, made once per test program.
constexpr std::uint32_t kLayers = 4;

inline FixtureModel& model() {
  static FixtureModel m(kLayers);
  return m;
}

// An engine with the given windows, as a ring context.
inline RingContextPtr start_context(std::vector<std::pair<std::int32_t, std::int32_t>> windows, DType wire) {
  auto h = engine_host::start_engine(engine_program(), 4 << 20);
  EXPECT_TRUE(h) << (h ? "" : h.error().display());
  if (!h) return nullptr;
  auto ctx = std::make_shared<RingContext>();
  for (auto [s, e] : windows) {
    engine_host::LoadOptions o;
    o.path = model().model.string();
    o.layer_start = s;
    o.layer_end = e;
    o.backend = 1;
    o.max_tokens = 1024;
    auto w = engine_host::load_shard(*h, o);
    EXPECT_TRUE(w) << (w ? "" : w.error().display());
    if (!w) return nullptr;
    EXPECT_TRUE(engine_host::set_threads(*h, w->id, 1));
    ctx->windows.push_back(WindowSpec::from_shard(*w));
  }
  ctx->gather = gather_steps(h->abi());
  ctx->engine = std::make_shared<EngineLock>(std::move(*h));
  ctx->hidden_size = ctx->windows.front().hidden_size;
  ctx->vocab_size = ctx->windows.front().record.info.vocab_size;
  ctx->max_tokens = 1024;
  ctx->wire = wire;
  ctx->work = std::make_shared<WorkAccounting>();
  return ctx;
}

}  // namespace tavrin::ring::testing
