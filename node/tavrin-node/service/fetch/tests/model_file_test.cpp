// The file a member's engine would load for its windows, made by the member that fetched them
// from the holder over the real QUIC endpoint on loopback: a window file with a flipped byte is
// refused and written again from the store, a flipped byte in the store's own copy is dropped and
// fetched again from the holder, and what cannot be had again is refused with kind Corrupt.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <fstream>

#include "fetching.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/network/members.hpp"
#include "tavrin/network/router.hpp"
#include "tavrin/service/fetch/blob_fetch.hpp"
#include "tavrin/service/fetch/fetch_model.hpp"
#include "tavrin/service/fetch/model_file.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/loopback.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using tavrin::service::fetch::test_fixture::Fetching;
using namespace tavrin::service::fetch;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLayers = 4;

class ServeStore : public network::ProtocolHandler {
 public:
  explicit ServeStore(std::shared_ptr<store::ModelStore> models) : models_(std::move(models)) {}
  network::Task<Result<void>> accept(network::Connection connection) override {
    co_return co_await serve_blobs(models_, std::move(connection), service::core::Output{});
  }
  std::string debug() const override { return "ServeStore"; }

 private:
  std::shared_ptr<store::ModelStore> models_;
};

struct Device {
  test_support::TempFolder folder;
  network::NodeKey key = network::NodeKey::generate();
  std::shared_ptr<store::ModelStore> models;
  test_support::MemberEndpoint net;
  Device() {
    auto m = store::open_model_store_in(folder / "models");
    if (!m) throw std::runtime_error(m.error().message);
    models = std::make_shared<store::ModelStore>(std::move(*m));
  }
  ~Device() { store::close_model_store(*models); }
};

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void flip(const fs::path& p, std::uint64_t at) {
  auto bytes = read_all(p);
  bytes.at(at) ^= 0x20;
  ASSERT_TRUE(write_file_atomic(p, bytes));
}

// A model of about 4 MiB: larger than the first probe for its header, so that a member fetches
// only its window.
Bytes model_bytes() {
  test_support::TestModelSpec shape;
  shape.layers = kLayers;
  shape.tensors.push_back({"token_embd.weight", {256, 1024}});
  for (std::uint32_t l = 0; l < kLayers; ++l) {
    shape.tensors.push_back({"blk." + std::to_string(l) + ".attn_norm.weight", {256}});
    shape.tensors.push_back({"blk." + std::to_string(l) + ".ffn_up.weight", {256, 512}});
  }
  shape.tensors.push_back({"output_norm.weight", {256}});
  shape.tensors.push_back({"output.weight", {256, 1024}});
  return test_support::make_gguf(shape, 5);
}

v1::Telemetry holding(const store::Hash& hash) {
  v1::Telemetry t;
  t.unix_ms = now_unix_ms();
  v1::HeldModel held;
  held.hash = Bytes(hash.bytes.begin(), hash.bytes.end());
  held.layers = kLayers;
  held.layer_count = kLayers;
  t.held.push_back(held);
  return t;
}

}  // namespace

TEST(ModelFile, ABadWindowFileIsWrittenAgainAndABadStoredCopyFetchedAgainBeforeAnEngineLoadsIt) {
  boost::asio::thread_pool blocking(1);
  test_support::run_async(
      [&]() -> network::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        Device holder, member;
        auto book = std::make_shared<network::AddressBook>();
        auto members = std::make_shared<network::MemberSet>(
            std::vector<NodeId>{holder.key.id(), member.key.id()});
        for (auto* d : {&holder, &member})
          d->net =
              test_support::serve_to_members(ex, d->key, book, members, std::string(kAlpnBlobs),
                                             std::make_shared<ServeStore>(d->models));
        const fs::path source = holder.folder / "m.gguf";
        CO_ASSERT_TRUE(write_file_atomic(source, model_bytes()).has_value());
        const auto model = store::import_model_file(*holder.models, source, nullptr).value();
        Fetching fetcher(ex, member.key.id(), member.models, member.net.endpoint, book);
        v1::PlacementPlan plan;
        plan.model.emplace().name = "m";
        plan.model->blake3 = Bytes(model.hash.bytes.begin(), model.hash.bytes.end());
        const std::vector<LayerWindow> windows{{2, kLayers + 1}};
        // The holder's telemetry, fresh at every start while it is there.
        bool holder_there = true;
        const auto ready = [&]() {
          fetcher.status->telemetry.with([&](auto& t) {
            t.clear();
            if (holder_there) t[holder.key.id()] = holding(model.hash);
          });
          return ready_model_file(fetcher.parts(), plan.model->blake3, windows, plan,
                                  blocking.get_executor());
        };

        auto first = co_await ready();
        CO_ASSERT_TRUE(first.has_value());
        const fs::path run = *first;
        EXPECT_EQ(run, member.folder / "models" / "run" / (model.hash.hex() + ".gguf"));
        // Byte for byte the holder's own file, where the windows' ranges lie.
        const auto ranges = store::window_file_ranges(model, windows).value();
        const Bytes whole = read_all(source);
        auto sound = [&] {
          const Bytes got = read_all(run);
          if (got.size() != whole.size()) return false;
          for (const auto& r : ranges)
            if (!std::equal(got.begin() + static_cast<long>(r.begin),
                            got.begin() + static_cast<long>(r.end),
                            whole.begin() + static_cast<long>(r.begin)))
              return false;
          return true;
        };
        EXPECT_TRUE(sound());
        const std::uint64_t at = (model.gguf.tensor("blk.3.ffn_up.weight")->begin + 100);
        const std::uint64_t chunk = at / store::kChunkSize * store::kChunkSize;
        const std::string where = fmt::format("bytes {}..{}", chunk, chunk + store::kChunkSize);

        // A flipped byte in the window file left from the run before: refused, written again from
        // the store, no fetch.
        flip(run, at);
        testing::internal::CaptureStderr();
        auto again = co_await ready();
        std::string said = testing::internal::GetCapturedStderr();
        CO_ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, run);
        EXPECT_TRUE(sound());
        EXPECT_EQ(
            said,
            fmt::format(
                "tavrin: {}Test-Model (layers 2:5) does not match the model's hash in {}: refused, "
                "written again from the store\n",
                kWindowFileRefused, where));

        // A flipped byte in the store's copy and in the window file: the store's chunk is dropped
        // and fetched again from the holder, and the window file written from it.
        flip(run, at);
        flip(member.models->store->data_path(model.hash), at);
        testing::internal::CaptureStderr();
        auto fetched = co_await ready();
        said = testing::internal::GetCapturedStderr();
        if (!fetched) ADD_FAILURE() << fetched.error().message;
        CO_ASSERT_TRUE(fetched.has_value());
        EXPECT_TRUE(sound());
        EXPECT_EQ(store::verify_stored_windows(*member.models, model, windows).value(),
                  std::vector<store::ByteRange>{});
        EXPECT_NE(said.find(fmt::format(
                      "tavrin: {}Test-Model (layers 2:5) does not match the model's hash in {}: "
                      "refused, fetching it again\n",
                      kStoredCopyRefused, where)),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find(fmt::format("tavrin: fetching layers 2:5 from {}\n",
                                        holder.key.id().short_text())),
                  std::string::npos)
            << said;

        // A bad stored copy alone does not matter while the window file is sound; when the window
        // file must be written again from it and no holder is left to fetch from, the start fails.
        holder_there = false;
        flip(member.models->store->data_path(model.hash), at);
        auto unneeded = co_await ready();
        EXPECT_TRUE(unneeded.has_value());
        flip(run, at);
        testing::internal::CaptureStderr();
        auto alone = co_await ready();
        said = testing::internal::GetCapturedStderr();
        CO_ASSERT_TRUE(!alone.has_value());
        EXPECT_TRUE(alone.error().is(ErrorKind::Corrupt)) << alone.error().message;
        EXPECT_EQ(alone.error().message,
                  fmt::format("the bad bytes of Test-Model (layers 2:5) could not be fetched "
                              "again: {}",
                              kNoHolder));

        // The holder's own file, imported in place, changed where this window lies: never loaded,
        // as it has no other copy here. (Its time kept, so only the check sees it.)
        const auto when = fs::last_write_time(source);
        flip(source, at);
        fs::last_write_time(source, when);
        // The path is said in this device's log only: the fault goes to the other members.
        testing::internal::CaptureStderr();
        auto refused = prepare_model_file(*holder.models, model, windows, service::core::Output{});
        said = testing::internal::GetCapturedStderr();
        CO_ASSERT_TRUE(!refused.has_value());
        EXPECT_TRUE(refused.error().is(ErrorKind::Corrupt));
        EXPECT_TRUE(refused.error().message.starts_with(fmt::format(
            "the model file of {} no longer matches the model's hash in {}: it is not loaded",
            model.name, where)))
            << refused.error().message;
        EXPECT_EQ(refused.error().message.find(source.parent_path().string()), std::string::npos);
        EXPECT_NE(said.find(fmt::format(
                      "tavrin: the model file {} no longer matches the model's hash in {}\n",
                      source.string(), where)),
                  std::string::npos)
            << said;
        // Another window of it is sound and loads.
        auto other = prepare_model_file(*holder.models, model, {{0, 2}}, service::core::Output{});
        CO_ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->path, source);

        co_await holder.net.router->shutdown();
        co_await member.net.router->shutdown();
      },
      120s);
  blocking.join();
}
