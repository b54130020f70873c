// Embeddings run by a real engine: the model chosen from the store (a chat model passed over), the
// file the engine loads (the imported file, or the store's own copy), one unit vector per text, and
// a file whose bytes no longer match the model's hash never loaded.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "tavrin/common/files.hpp"
#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/ring/engine.hpp"
#include "tavrin/service/ask/embeddings.hpp"
#include "tavrin/service/root/ask.hpp"
#include "tavrin/service/root/service.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/fixture_model.hpp"
#include "tavrin/test_support/gguf_edit.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::root {
namespace {

namespace fs = std::filesystem;

std::string embedder_engine() {
  return (fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine").string();
}

// A fixture model that pools: the same weights with "llama.pooling_type" (mean) added.
fs::path pooling_copy(const fs::path& model, const fs::path& out) {
  const Bytes bytes = read_file(model, 1u << 30).value();
  EXPECT_TRUE(
      write_file_atomic(out, test_support::with_metadata_u32(bytes, "llama.pooling_type", 1)));
  return out;
}

TEST(EmbeddingsByEngine, ChoosesTheEmbeddingModelAndEmbedsFromItsFile) {
  ::setenv("TAVRIN_ENGINE", embedder_engine().c_str(), 1);
  test_support::TempFolder dir;
  test_support::FixtureModel chat(2, 3), other(2, 4);
  const fs::path embed_file = pooling_copy(other.model, dir / "embed.gguf");
  const fs::path copied_file = pooling_copy(chat.model, dir / "copied.gguf");

  boost::asio::io_context io;
  IdentityPart identity{network::NodeKey::generate(), device::ClusterMembership{}, std::nullopt};
  PeersPart peers;
  peers.members = std::make_shared<network::MemberSet>(std::vector<NodeId>{identity.id()});
  auto service = std::make_shared<NodeService>(io.get_executor(), std::move(identity), StoresPart{},
                                               std::move(peers), dir.path, v1::DeviceInfo{});
  auto opened = store::open_model_store_in(dir / "models");
  ASSERT_TRUE(opened) << opened.error().message;
  service->stores.models = std::make_shared<store::ModelStore>(std::move(*opened));
  auto& models = *service->stores.models;
  // "a-chat" comes first in the store's order and is no embedding model.
  for (const auto& [name, file] :
       {std::pair{"a-chat", chat.model}, std::pair{"b-embed", embed_file}}) {
    auto added = store::import_model_file(models, file, nullptr);
    ASSERT_TRUE(added) << added.error().message;
    ASSERT_TRUE(store::tag_model(models, added->hash, name, name));
  }
  // "c-copy" is held by the store itself, with no file it was added from.
  auto owned = models.store->add_bytes(read_file(copied_file, 1u << 30).value());
  ASSERT_TRUE(owned) << owned.error().message;
  ASSERT_TRUE(store::tag_model(models, *owned, "c-copy", "c-copy"));

  const std::vector<std::string> texts{"the sky is blue", "a fox", "the sky is blue"};
  const std::string program = engine_host::choose_engine_build(embedder_engine()).string();
  auto direct = [&](const fs::path& file) {
    auto e = ring::embed_texts(program, file.string(), texts);
    EXPECT_TRUE(e) << e.error().message;
    return e ? e->vectors : EmbeddingVectors{};
  };
  const auto embed_vectors = direct(embed_file);
  const auto copy_vectors = direct(copied_file);
  ASSERT_EQ(embed_vectors.size(), texts.size());
  ASSERT_NE(embed_vectors, copy_vectors);

  struct Case {
    std::string model;
    const EmbeddingVectors& want;
  };
  for (const auto& c :
       {Case{"", embed_vectors}, Case{"b-embed", embed_vectors}, Case{"c-copy", copy_vectors}}) {
    auto got = test_support::run_to_value(ask::embeddings(service->stores.models, c.model, texts),
                                          std::chrono::seconds(300));
    ASSERT_TRUE(got) << c.model << ": " << got.error().message;
    EXPECT_EQ(got->vectors, c.want) << c.model;
    EXPECT_GT(got->prompt_tokens, 0u) << c.model;
  }
  // The imported file changes under the store, its time kept: the next load of it is refused.
  {
    const auto when = fs::last_write_time(embed_file);
    std::fstream f(embed_file, std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>(fs::file_size(embed_file) / 2);
    f.seekg(at);
    char c = 0;
    f.get(c);
    f.seekp(at);
    f.put(static_cast<char>(c ^ 0x20));
    f.close();
    fs::last_write_time(embed_file, when);
  }
  auto refused = test_support::run_to_value(
      ask::embeddings(service->stores.models, "b-embed", texts), std::chrono::seconds(300));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("no longer matches the model's hash"), std::string::npos)
      << refused.error().message;
  // One unit vector per text, in the texts' order.
  EXPECT_EQ(embed_vectors[0], embed_vectors[2]);
  EXPECT_NE(embed_vectors[0], embed_vectors[1]);
  double squares = 0;
  for (float x : embed_vectors[1]) squares += static_cast<double>(x) * x;
  EXPECT_NEAR(squares, 1.0, 1e-4);
  store::close_model_store(models);
}

}  // namespace
}  // namespace tavrin::service::root
