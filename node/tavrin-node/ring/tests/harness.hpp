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

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/net/endpoint.hpp"
#include "tavrin/net/link.hpp"
#include "tavrin/ring/channel.hpp"

namespace tavrin::ring::testing {

namespace fs = std::filesystem;

inline void run_async(std::function<Task<void>()> body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(done) << "the test did not finish in " << limit.count() << " s";
  if (error) std::rethrow_exception(error);
}

inline net::SocketAddr loopback() { return net::SocketAddr(asio::ip::make_address("127.0.0.1"), 0); }

inline std::shared_ptr<net::Endpoint> must_bind(asio::any_io_executor ex, net::NodeKey key = net::NodeKey::generate(),
                                                unsigned short port = 0) {
  net::EndpointConfig config{key, net::SocketAddr(asio::ip::make_address("127.0.0.1"), port), {}, nullptr,
                             {std::string(net::kAlpnTensor)}, net::link_transport_settings(), nullptr};
  auto ep = net::Endpoint::bind(ex, std::move(config));
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().message);
  return ep ? *ep : nullptr;
}

inline net::PeerAddr address_of(const net::Endpoint& ep) { return net::PeerAddr{ep.id(), ep.local_addr()}; }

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

}  // namespace tavrin::ring::testing
