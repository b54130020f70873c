/*
 * Gives ring tests a time-limited coroutine runner, loopback endpoints and ring contexts backed by
 * a real engine. A test body runs under run_async, binds endpoints with must_bind and gets their
 * dialling addresses from address_of. start_context starts the engine program, loads the asked
 * windows of the shared fixture model into it and fills a RingContext around it. A failed start or
 * load is recorded as a test failure and returns null, so callers must check the result before
 * using it.
 */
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
#include <string>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/network/endpoint.hpp"
#include "tavrin/network/link.hpp"
#include "tavrin/network/run.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/task.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"

namespace tavrin::ring::testing {

namespace fs = std::filesystem;

// Closing links settle for 50 ms after the body ends.
inline void run_async(std::function<Task<void>()> body,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
  test_support::run_async(std::move(body), limit, std::chrono::milliseconds(50));
}

// The default key is generated anew on each call, so two endpoints get different ids. Port 0 lets
// the system pick a free port; the real one is known only after binding, through address_of.
inline std::shared_ptr<network::Endpoint> must_bind(
    asio::any_io_executor ex, network::NodeKey key = network::NodeKey::generate(),
    unsigned short port = 0) {
  return test_support::bind_loopback(std::move(ex), {std::move(key),
                                                     port,
                                                     {std::string(network::kAlpnTensor)},
                                                     {},
                                                     network::link_transport_settings()});
}

inline network::PeerAddr address_of(const network::Endpoint& ep) {
  return network::PeerAddr{ep.id(), ep.local_addr()};
}

// The build must define TAVRIN_ENGINE_BIN_DIR as a string literal, the directory that holds the
// engine program.
inline std::string engine_program() {
  return engine_host::choose_engine_build(fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine")
      .string();
}

// A fixture model of kLayers layers, made once per test program.
constexpr std::uint32_t kLayers = 4;

// The static is built on the first call and destroyed at program exit, so tests that load no model
// do not pay for it.
inline test_support::FixtureModel& model() {
  static test_support::FixtureModel m(kLayers, 5);
  return m;
}

// An engine with the given windows, as a ring context.
inline RingContextPtr start_context(std::vector<std::pair<std::int32_t, std::int32_t>> windows,
                                    DType wire) {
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
  // Must be read before the next line moves the engine handle away; loading windows and setting
  // threads need the handle too.
  ctx->gather = gather_steps(h->abi());
  ctx->engine = std::make_shared<EngineLock>(std::move(*h));
  ctx->calls = process_engine_calls(ctx->engine);
  // Needs at least one window, since the width and the vocabulary are taken from the first;
  // calling this with an empty list is undefined behaviour.
  ctx->hidden_size = ctx->windows.front().hidden_size;
  ctx->vocab_size = ctx->windows.front().record.info.vocab_size;
  ctx->max_tokens = 1024;
  ctx->wire = wire;
  ctx->work = std::make_shared<WorkAccounting>();
  return ctx;
}

}  // namespace tavrin::ring::testing
