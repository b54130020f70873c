// Starting a model: the refusals before anything is planned (the model's choice, a model held in
// part, the cache type, the token room, a user's device, a phone), the devices the answer leaves
// out, and the anchor's wait line said once.
#include <gtest/gtest.h>

#include "model_starts.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/service/runs/start_model.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::runs;
using tavrin::service::runs::test_fixture::Starts;
namespace fs = std::filesystem;

namespace {

// Adds a whole model to the store under `name`.
store::Hash add_whole(store::ModelStore& models, const fs::path& folder, const std::string& name,
                      std::uint32_t seed) {
  const fs::path path = folder / (name + ".gguf");
  // The helper returns a value, so a failure is recorded and the steps after it still run.
  EXPECT_TRUE(write_file_atomic(path, test_support::make_gguf({.layers = 4}, seed)));
  auto added = store::import_model_file(models, path, nullptr);
  EXPECT_TRUE(added) << added.error().message;
  EXPECT_TRUE(store::tag_model(models, added->hash, name, name));
  return added->hash;
}

// Adds the first half of a model's chunks to the store under `name`, as a fetch that stopped.
void add_half(store::ModelStore& models, const fs::path& folder, const std::string& name) {
  // The whole file goes into a store of its own; imported into the tested one, it would be
  // complete there. A failed ASSERT leaves only this helper, and the calling test runs on.
  auto source = store::open_model_store_in(folder / "source");
  ASSERT_TRUE(source);
  const fs::path path = folder / (name + ".gguf");
  ASSERT_TRUE(write_file_atomic(path, test_support::make_gguf({.layers = 6}, 9)));
  auto added = store::import_model_file(*source, path, nullptr);
  ASSERT_TRUE(added);
  Bytes bytes = read_file(path, 1u << 30).value();
  const std::uint64_t chunks = (bytes.size() + store::kChunkSize - 1) / store::kChunkSize;
  // Whole division: a file of 5 chunks gives the range from 0 up to, but not including, 2.
  const store::ChunkRange first_half{0, chunks / 2};
  auto proof = source->store->proof(added->hash, first_half);
  ASSERT_TRUE(proof);
  // The chunks enter the tested store with their proof and the size of the whole file, so the blob
  // is known there but stays incomplete.
  ASSERT_TRUE(models.store->put_verified_range(
      added->hash, bytes.size(), 0, {bytes.data(), first_half.end * store::kChunkSize}, *proof));
  // The tag is what makes the partial blob count as a model when one is chosen.
  ASSERT_TRUE(store::tag_model(models, added->hash, name, name));
}

// The other settings keep their defaults, and a test changes just the one it is about.
v1::RunModelRequest request_for(std::string model) {
  v1::RunModelRequest r;
  r.model = std::move(model);
  return r;
}

}  // namespace

TEST(StartModel, SettingsReadAsTheEngineReadsThem) {
  for (auto [text, code] :
       {std::pair{"", 0}, {"f16", 0}, {"q8", 1}, {"q8_0", 1}, {"q4", 2}, {"q4_0", 2}})
    EXPECT_EQ(requested_kv_cache(text), code) << text;
  // The match is exact: another case, an unknown type and a leading space are each refused, and
  // the message repeats the text as it was given.
  for (const char* text : {"Q8_0", "q5", " f16"})
    EXPECT_EQ(requested_kv_cache(text).error(),
              std::string("unknown KV cache type ") + text + ": f16, q8_0 or q4_0");
  // 65535 * 65537 is 4,294,967,295, the last value that 32 bits hold; 65536 * 65536 on the next
  // line is one more and is refused.
  EXPECT_EQ(token_room(65535, 65537), 4294967295u);  // the largest room that fits
  EXPECT_EQ(token_room(65536, 65536).error(), "too many conversations at once");
  EXPECT_EQ(token_room(1, 4096), 4096u);

  const NodeId small = network::NodeKey::generate().id(), spare = network::NodeKey::generate().id();
  const std::vector<scheduler::LeftOut> left{{small, scheduler::LeftOutReason::TooSmall},
                                             {spare, scheduler::LeftOutReason::NotPlaced}};
  auto shown = left_out_devices(left);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].reason, "too_small");
  // The reason NotPlaced is shown to users as not needed. The answer keeps the order of the input,
  // which the key below confirms.
  EXPECT_EQ(shown[1].reason, "not_needed");
  EXPECT_EQ(shown[1].node->ed25519_public_key, Bytes(spare.bytes.begin(), spare.bytes.end()));
}

// The steps build on one another: the store holds no model, then a partial one, then two, and each
// state gives its own refusal. Their order cannot be changed.
TEST(StartModel, RefusesBeforeAnythingIsPlanned) {
  test_support::TempFolder dir;
  test_support::run_async([&]() -> network::Task<void> {
    Starts home(co_await boost::asio::this_coro::executor, dir.path, true);
    CO_ASSERT_TRUE(home.models != nullptr);
    auto& models = *home.models;
    auto refusal = [&](v1::RunModelRequest request) -> network::Task<std::string> {
      auto answer = co_await run_model(home.parts(), std::move(request));
      // A start that goes through comes back as a text no refusal has, so the comparison fails and
      // shows what happened.
      if (answer) co_return "(started)";
      EXPECT_EQ(answer.error().kind, api::ApiErrorKind::failed_precondition)
          << answer.error().message;
      co_return answer.error().message;
    };
    // An empty name asks for the one model that the device holds, and here there is none.
    EXPECT_EQ(co_await refusal(request_for("")),
              "this device holds no model: add one first (tavrin-node model add)");
    add_half(models, dir.path, "half");
    EXPECT_EQ(co_await refusal(request_for("")),
              "this device holds only part of half: start it where all of it is");
    // With a second model the empty name is ambiguous. The partial one still counts and is named,
    // although it could not be started.
    add_whole(models, dir.path, "whole", 3);
    EXPECT_EQ(co_await refusal(request_for("")),
              "this device holds 2 models: name one (half, whole)");
    EXPECT_EQ(co_await refusal(request_for("ghost")), "no model ghost on this device");

    auto upper_case = request_for("whole");
    // The model is named and whole, so the choice passes and the cache type alone is refused.
    upper_case.kv_cache = "Q8_0";
    EXPECT_EQ(co_await refusal(upper_case), "unknown KV cache type Q8_0: f16, q8_0 or q4_0");
    auto crowded = request_for("whole");
    // The product is 2^32, one past the largest token room.
    crowded.conversations = 65536;
    crowded.context = 65536;
    EXPECT_EQ(co_await refusal(crowded), "too many conversations at once");
    // All the refusals above share this log, so one check at the end covers them together.
    EXPECT_TRUE(home.log->written().empty());  // nothing was written
  });
}

TEST(StartModel, AUserDeviceAndAPhoneAreRefused) {
  test_support::TempFolder dir;
  struct Case {
    consensus::state::Role role;
    std::string text;
    api::ApiErrorKind kind;
  };
  // The first case is a phone as well, yet it gets the text about admins: the role is checked
  // before the kind of device. An admin passes that check and meets the second refusal.
  const std::vector<Case> cases{
      {consensus::state::Role::User, "only an admin starts a model",
       api::ApiErrorKind::permission_denied},
      {consensus::state::Role::Admin,
       "a phone follows the cluster's plan: start a model from one of its computers",
       api::ApiErrorKind::failed_precondition},
  };
  test_support::run_async([&]() -> network::Task<void> {
    for (const auto& c : cases) {
      // A fresh fixture for each case, so the role set for one does not carry over to the next.
      Starts phone(co_await boost::asio::this_coro::executor, dir.path, false);
      phone.role = c.role;
      auto answer = co_await run_model(phone.parts(), request_for(""));
      CO_ASSERT_TRUE(!answer.has_value());
      EXPECT_EQ(answer.error().message, c.text);
      EXPECT_EQ(answer.error().kind, c.kind);
    }
  });
}

TEST(StartModel, TheAnchorSaysARepeatedFailureOnce) {
  test_support::TempFolder dir;
  test_support::run_async([&]() -> network::Task<void> {
    Starts phone(co_await boost::asio::this_coro::executor, dir.path, false);
    auto parts = phone.parts();
    std::string last_wait;
    // The three calls share last_wait, which carries the last reason from one try to the next; the
    // second and third find their own reason there and stay silent.
    for (int i = 0; i < 3; ++i) co_await anchor_start_model(parts, request_for(""), last_wait);
    // Comparing the whole stream, not searching it, is what proves that the line came once.
    EXPECT_EQ(phone.errors.str(),
              "tavrin: the anchor waits for givers: a phone follows the cluster's plan: start a "
              "model from one of its "
              "computers\n");
    // Only the bare reason is remembered, without the words that the printed line puts before it.
    EXPECT_EQ(last_wait, kPhoneStartsNothing);
    EXPECT_EQ(phone.said.str(), "");
    // A remembered reason that differs makes the same failure news again. The stream is emptied
    // first, so the search below can find only the new line.
    last_wait = "an older wait";
    phone.errors.str("");
    co_await anchor_start_model(parts, request_for(""), last_wait);
    EXPECT_NE(phone.errors.str().find("waits for givers"), std::string::npos);
  });
}
