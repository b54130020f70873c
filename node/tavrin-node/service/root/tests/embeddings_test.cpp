// Embeddings over a real model store: which model is chosen, and the refusals that come before any
// engine is started (a chat model, an unknown name, a store without an embedding model, a model
// held in part, a model whose only copy is gone, a request of no texts).
#include <gtest/gtest.h>

#include "service_fixture.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/service/ask/embeddings.hpp"
#include "tavrin/service/root/ask.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/gguf_edit.hpp"
#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
using tavrin::service::ask::embeddings;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoEmbeddingModel =
    "this device holds no embedding model: add one from a file (nomic-embed-text-v2-moe is one)";

Bytes chat_model(std::uint32_t seed) { return test_support::make_gguf({.layers = 2}, seed); }
Bytes embedding_model(std::uint32_t seed) {
  return test_support::with_metadata_u32(chat_model(seed), "llama.pooling_type", 1);
}

struct Device {
  test_support::TempFolder dir;
  boost::asio::io_context io;
  std::shared_ptr<NodeService> service = test_fixture::bare_service(io.get_executor(), dir.path);

  Device() {
    auto s = store::open_model_store_in(dir / "models");
    if (!s) throw std::runtime_error(s.error().message);
    service->stores.models = std::make_shared<store::ModelStore>(std::move(*s));
  }
  ~Device() { store::close_model_store(*service->stores.models); }
  store::ModelStore& models() { return *service->stores.models; }

  // Imports the bytes from a file of their own, under `name`.
  store::WindowedModel add(const std::string& name, const Bytes& bytes) {
    const fs::path file = dir / (name + ".gguf");
    EXPECT_TRUE(write_file_atomic(file, bytes));
    auto model = store::import_model_file(models(), file, nullptr);
    if (!model) throw std::runtime_error(model.error().message);
    EXPECT_TRUE(store::tag_model(models(), model->hash, name, name));
    return *model;
  }

  Answer<Embedded> embed(std::string model, std::vector<std::string> texts = {"hello"}) {
    return test_support::run_to_value(
        embeddings(service->stores.models, std::move(model), std::move(texts)));
  }
};

}  // namespace

TEST(Embeddings, RefusesWhatCannotBeEmbeddedBeforeStartingAnEngine) {
  Device device;
  device.add("chat", chat_model(1));
  // Only the first chunks of an embedding model, fetched with their proof from a store that holds
  // it.
  const Bytes part_bytes = embedding_model(2);
  ASSERT_GT(part_bytes.size(), 2 * store::kChunkSize);
  {
    Device source;
    const auto whole = source.add("whole", part_bytes);
    auto proof = source.models().store->proof(whole.hash, {0, 1});
    ASSERT_TRUE(proof);
    ASSERT_TRUE(device.models().store->put_verified_range(
        whole.hash, part_bytes.size(), 0, {part_bytes.data(), store::kChunkSize}, *proof));
    ASSERT_TRUE(store::tag_model(device.models(), whole.hash, "partial", "partial"));
  }

  struct Case {
    std::string model;
    std::vector<std::string> texts;
    std::string refusal;
    RefusalKind kind = RefusalKind::failed_precondition;
  };
  const std::vector<Case> cases{
      {"chat", {"a"}, "chat is not an embedding model"},
      {"nothing", {"a"}, "no model nothing on this device"},
      {"partial", {"a"}, "this device holds only part of partial: start it where all of it is"},
      // Without a name the chat model is passed over and the embedding model held in part is taken.
      {"", {"a"}, "this device holds only part of partial: start it where all of it is"},
      {"chat", {}, "give 1 to 512 texts to embed, not 0", RefusalKind::invalid_argument},
      {"", std::vector<std::string>(513, "a"), "give 1 to 512 texts to embed, not 513",
       RefusalKind::invalid_argument},
  };
  for (const auto& c : cases) {
    auto answer = device.embed(c.model, c.texts);
    ASSERT_FALSE(answer) << c.model;
    EXPECT_EQ(answer.error().message, c.refusal);
    EXPECT_EQ(answer.error().kind, c.kind) << c.refusal;
  }
}

TEST(Embeddings, AStoreOfChatModelsHoldsNoEmbeddingModel) {
  Device device;
  device.add("one", chat_model(1));
  device.add("two", test_support::with_metadata_u32(chat_model(2), "qwen3.pooling_type", 1));
  auto answer = device.embed("");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, kNoEmbeddingModel);

  Device empty;
  EXPECT_EQ(empty.embed("").error().message, kNoEmbeddingModel);
}

TEST(Embeddings, AModelWhoseFileIsGoneAndNotCopiedIsRefused) {
  Device device;
  device.add("embed", embedding_model(3));
  // Only the store's index still knows the model: it is refused rather than handed to an engine.
  ASSERT_TRUE(fs::remove(device.dir / "embed.gguf"));
  auto answer = device.embed("embed");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message.find("embed"), std::string::npos) << answer.error().message;
}
