// The held-models list from a real store (a complete model, one fetched in part, a damaged one)
// and the cache's 30-second rule under a clock the test moves.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "tavrin/service/links/held.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::links {
namespace {

using namespace std::chrono_literals;
using test_support::TempFolder;
namespace fs = std::filesystem;

std::shared_ptr<store::ModelStore> open_store(const fs::path& folder) {
  auto s = store::open_model_store_in(folder);
  EXPECT_TRUE(s) << s.error().message;
  if (!s) return nullptr;
  return std::shared_ptr<store::ModelStore>(new store::ModelStore(std::move(*s)),
                                            [](store::ModelStore* m) {
                                              store::close_model_store(*m);
                                              delete m;
                                            });
}

fs::path write_model(const fs::path& path, std::uint32_t layers, std::uint32_t seed) {
  auto bytes = test_support::make_gguf({.layers = layers}, seed);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

Bytes hash_bytes(const store::Hash& h) { return Bytes(h.bytes.begin(), h.bytes.end()); }

struct HeldFixture : ::testing::Test {
  TempFolder dir;
  std::shared_ptr<store::ModelStore> models = open_store(dir / "models");

  store::WindowedModel import(const std::string& file, std::uint32_t layers, std::uint32_t seed) {
    auto m = store::import_model_file(*models, write_model(dir / file, layers, seed), nullptr);
    EXPECT_TRUE(m) << m.error().message;
    return *m;
  }
};

TEST_F(HeldFixture, CountsCompleteAndPartialModelsAndLeavesOutUnreadableOnes) {
  // A model of 6 layers of which only the window 1:4 was fetched from another device's store.
  TempFolder other_dir;
  auto other = open_store(other_dir / "models");
  auto source_path = write_model(other_dir / "m.gguf", 6, 3);
  auto source = store::import_model_file(*other, source_path, nullptr);
  ASSERT_TRUE(source) << source.error().message;
  std::ifstream in(source_path, std::ios::binary);
  const Bytes source_bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_TRUE(store::tag_model(*models, source->hash, "m", "m"));
  auto request = store::window_request(*source, {1, 4});
  ASSERT_TRUE(request);
  for (auto c : request->chunks) {
    auto proof = other->store->proof(source->hash, c);
    ASSERT_TRUE(proof);
    const std::size_t lo = c.begin * store::kChunkSize;
    const std::size_t hi = std::min<std::size_t>(c.end * store::kChunkSize, source_bytes.size());
    ASSERT_TRUE(models->store->put_verified_range(source->hash, source_bytes.size(), c.begin,
                                                  {source_bytes.data() + lo, hi - lo}, *proof));
  }
  // A whole model, and bytes that are no model at all under a model's name.
  auto full = import("full.gguf", 4, 9);
  const Bytes junk(5000, 0x42);
  auto junk_hash = models->store->add_bytes(junk);
  ASSERT_TRUE(junk_hash);
  ASSERT_TRUE(store::tag_model(*models, *junk_hash, "broken", "broken"));

  auto held = count_held_models(*models);
  // In the store's order (broken, full, m), the damaged one left out; the output head of the
  // whole model is not counted as a layer.
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].hash, hash_bytes(full.hash));
  EXPECT_EQ(held[0].layers, 4u);
  EXPECT_EQ(held[0].layer_count, 4u);
  EXPECT_EQ(held[1].hash, hash_bytes(source->hash));
  EXPECT_EQ(held[1].layers, 3u);
  EXPECT_EQ(held[1].layer_count, 6u);

  // A store that cannot be listed gives an empty list.
  store::close_model_store(*models);
  EXPECT_TRUE(count_held_models(*models).empty());
}

TEST_F(HeldFixture, RefreshesAtMostEveryThirtySeconds) {
  boost::asio::io_context blocking;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  HeldModels cache(blocking.get_executor(), models, [&] { return now; });
  auto settle = [&] {
    blocking.restart();
    blocking.run();
  };
  import("a.gguf", 2, 1);
  // The first call gives the empty list and starts the refresh; later calls see its result.
  EXPECT_TRUE(cache.held_models().empty());
  settle();
  EXPECT_EQ(cache.held_models().size(), 1u);

  // A model added now shows only after a refresh that starts 30 seconds after the last one.
  import("b.gguf", 2, 2);
  now += 29s;
  EXPECT_EQ(cache.held_models().size(), 1u);
  settle();
  EXPECT_EQ(cache.held_models().size(), 1u);
  now += 1s;
  EXPECT_EQ(cache.held_models().size(), 1u);  // the kept list; the refresh runs behind it
  settle();
  EXPECT_EQ(cache.held_models().size(), 2u);
}

}  // namespace
}  // namespace tavrin::service::links
