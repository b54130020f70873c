// The models of this device: the list over a real model store (a damaged header, a half-fetched
// model, a store that fails) and the pull's stream (its order, its error item, a dropped stream).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/api/models_port.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/service/runs/models_ops.hpp"
#include "tavrin/standins/hub.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::service::runs;
using Refusal = tavrin::api::ApiError;
using RefusalKind = tavrin::api::ApiErrorKind;
using tavrin::api::PullStream;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A failed write is only recorded here, because gtest's ASSERT macros need a function that returns
// void. The path comes back so that the call can sit inside an import.
fs::path write_gguf(const fs::path& path, std::uint32_t layers, std::uint32_t seed) {
  const Bytes bytes = test_support::make_gguf({.layers = layers}, seed);
  EXPECT_TRUE(write_file_atomic(path, bytes));
  return path;
}

// Returns the store by value, so it cannot use ASSERT either; the exception fails the test instead
// of handing back a store that never opened.
store::ModelStore open_store(const fs::path& folder) {
  auto s = store::open_model_store_in(folder);
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

}  // namespace

TEST(ListModels, LeavesOutADamagedHeaderAndShowsAHalfFetchedModelIncomplete) {
  test_support::TempFolder dir;
  auto models = open_store(dir / "models");
  // A whole model, imported from its file.
  auto whole = store::import_model_file(models, write_gguf(dir / "alpha.gguf", 4, 1), nullptr);
  ASSERT_TRUE(whole) << whole.error().message;
  // The tag needs the hash that the import gave, so the import comes first.
  ASSERT_EQ(store::tag_model(models, whole->hash, "alpha", "alpha").value(), "alpha");
  // A tag whose blob is no GGUF file.
  auto junk = models.store->add_bytes(test_support::seeded_bytes(5000, 3));
  ASSERT_TRUE(junk);
  // The junk is tagged like a real model, so the list meets it and has to skip it rather than fail
  // as a whole.
  ASSERT_TRUE(store::tag_model(models, *junk, "broken", "broken"));
  // A model of which only the first half of the chunks arrived (fetched with proofs from a store
  // that holds it whole).
  auto source_store = open_store(dir / "source");
  const fs::path half_path = write_gguf(dir / "half.gguf", 6, 2);
  auto half = store::import_model_file(source_store, half_path, nullptr);
  ASSERT_TRUE(half) << half.error().message;
  Bytes bytes = read_file(half_path, 1u << 30).value();
  // Rounds up, so a short last chunk counts: a file of four chunks and one byte gives 5, and the
  // half below is then chunks 0 and 1.
  const std::uint64_t chunks = (bytes.size() + store::kChunkSize - 1) / store::kChunkSize;
  const store::ChunkRange first_half{0, chunks / 2};
  // The proof has to come from the source store, since the store under test holds nothing of this
  // blob yet.
  auto proof = source_store.store->proof(half->hash, first_half);
  ASSERT_TRUE(proof);
  // The store is given the full file size but only the bytes of the first half. Half of the
  // rounded-up count never reaches past the last whole chunk, so the slice stays inside the
  // buffer.
  ASSERT_TRUE(models.store->put_verified_range(
      half->hash, bytes.size(), 0, {bytes.data(), first_half.end * store::kChunkSize}, *proof));
  ASSERT_TRUE(store::tag_model(models, half->hash, "half", "half"));

  auto listed = list_models(models);
  ASSERT_TRUE(listed) << listed.error().message;
  // Three tags were made and two are listed: the broken one is left out without an error.
  ASSERT_EQ(listed->models.size(), 2u);
  const auto& a = listed->models[0];
  EXPECT_EQ(a.name, "alpha");
  EXPECT_EQ(a.blake3, whole->hash.hex());
  // A BLAKE3 hash of 32 bytes, written as two hex digits a byte.
  EXPECT_EQ(a.blake3.size(), 64u);
  EXPECT_EQ(a.file_bytes, fs::file_size(dir / "alpha.gguf"));
  EXPECT_EQ(a.layer_count, 4u);
  EXPECT_TRUE(a.complete);
  const auto& h = listed->models[1];
  EXPECT_EQ(h.name, "half");
  // The size is that of the whole file, not of the half that arrived. The layer count can be read
  // as well, because a GGUF file keeps its header at the start.
  EXPECT_EQ(h.file_bytes, bytes.size());
  EXPECT_EQ(h.layer_count, 6u);
  EXPECT_FALSE(h.complete);

  // A store that can no longer be read refuses the whole list.
  store::close_model_store(models);
  auto closed = list_models(models);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, RefusalKind::internal);
  // A search from the end that may only match at position 0 is a test of the prefix; the rest of
  // the text is the store's own and is left open.
  EXPECT_EQ(closed.error().message.rfind("the tags of the model store: ", 0), 0u)
      << closed.error().message;
  store::close_model_store(source_store);
}

namespace {

v1::PullModelResponse progress(std::uint64_t done) {
  v1::PullModelResponse r;
  // The total is fixed at 300, to go with the steps of 100, 200 and 300 that the tests send.
  r.set_progress({.stage = "download", .done_bytes = done, .total_bytes = 300});
  return r;
}

// Reads the stream to its end: the steps' done bytes (0 for Added) and the error item, if any.
network::Task<std::pair<std::vector<std::uint64_t>, std::optional<Refusal>>> drain(
    PullStream stream) {
  std::vector<std::uint64_t> done;
  std::optional<Refusal> error;
  // An item has two layers: an empty outer one ends the stream, and an inner one holds either a
  // step or the error.
  while (auto item = co_await stream.next()) {
    if (!*item) {
      // Reading goes on after the error, so a step that wrongly followed it would land in the list
      // and break the caller's comparison.
      error = item->error();
      continue;  // the stream must end after it
    }
    done.push_back((*item)->progress() ? (*item)->progress()->done_bytes : 0);
  }
  co_return std::make_pair(done, error);
}

}  // namespace

TEST(PullModel, StreamsTheStepsInOrderAndEndsWithAFailure) {
  asio::io_context io;
  ModelPull good = [](v1::PullModelRequest request, PullSteps::Sender steps,
                      bool local) -> asio::awaitable<Result<void>> {
    // Inside a coroutine only EXPECT works, as ASSERT contains a plain return; the CO_ASSERT
    // macros take its place where the test must stop.
    EXPECT_EQ(request.repo, "org/model");
    EXPECT_TRUE(local);
    for (std::uint64_t d : {100, 200, 300}) steps.send(progress(d));
    v1::PullModelResponse added;
    // An empty model is enough, because drain only sees that this step is no progress and notes it
    // as 0.
    added.set_added(v1::ModelInfo{});
    steps.send(added);
    co_return Result<void>{};
  };
  ModelPull failing = [](v1::PullModelRequest request, PullSteps::Sender steps,
                         bool local) -> asio::awaitable<Result<void>> {
    (void)request;
    EXPECT_FALSE(local);
    steps.send(progress(100));
    // The failure is returned, not sent as a step; turning it into the stream's last item is left
    // to pull_model.
    co_return fail(ErrorKind::Unavailable, "the hub did not answer");
  };
  v1::PullModelRequest request;
  request.repo = "org/model";
  ASSERT_TRUE(network::run_to_end(
      io,
      [&]() -> network::Task<void> {
        auto ex = io.get_executor();
        tavrin::TaskGroup pulls(ex);
        auto first = pull_model(pulls, ex, good, request, true);
        auto [done, error] = co_await drain(std::move(first));
        // The closing 0 is the added step, so this one comparison checks the count, the order and
        // the end.
        EXPECT_EQ(done, (std::vector<std::uint64_t>{100, 200, 300, 0}));
        EXPECT_FALSE(error);

        auto second = pull_model(pulls, ex, failing, request, false);
        auto [done2, error2] = co_await drain(std::move(second));
        EXPECT_EQ(done2, (std::vector<std::uint64_t>{100}));
        CO_ASSERT_TRUE(error2);
        // The message passes through unchanged, while the kind Unavailable reaches the caller as
        // internal.
        EXPECT_EQ(*error2, (Refusal{"the hub did not answer", RefusalKind::internal}));
      },
      std::chrono::seconds(30)));
}

TEST(PullModel, DroppingTheStreamDoesNotStopThePull) {
  asio::io_context io;
  // Both flags start at the opposite of what the test expects, so a pull that never reaches its
  // end cannot pass.
  struct Seen {
    bool after_drop_sent = true;
    bool finished = false;
  };
  // The flags and the gate are shared with the pull, which has to go on using them after its
  // caller is gone.
  auto seen = std::make_shared<Seen>();
  // An hour is far beyond the limit of this test, so the gate opens only when it is cancelled.
  auto gate = std::make_shared<asio::steady_timer>(io, std::chrono::hours(1));
  ModelPull pull = [seen, gate](v1::PullModelRequest request, PullSteps::Sender steps,
                                bool local) -> asio::awaitable<Result<void>> {
    (void)request;
    (void)local;
    steps.send(progress(1));
    boost::system::error_code ec;
    // Cancelling ends the wait with an error. Redirected into ec it is ignored; otherwise it would
    // be thrown here and the second send would never run.
    co_await gate->async_wait(
        asio::redirect_error(asio::use_awaitable, ec));  // until the stream is gone
    seen->after_drop_sent = steps.send(progress(2));
    seen->finished = true;
    co_return Result<void>{};
  };
  ASSERT_TRUE(network::run_to_end(
      io,
      [&]() -> network::Task<void> {
        // The group stands outside the inner block, so it outlives the stream and the pull has
        // somewhere to go on running.
        tavrin::TaskGroup pulls(io.get_executor());
        {
          auto stream = pull_model(pulls, io.get_executor(), pull, {}, true);
          // A cancel reaches only a wait that is already pending, so the first step is read before
          // the drop to know that the pull has started.
          auto first = co_await stream.next();
          EXPECT_TRUE(first && *first && (**first).progress());
        }  // the caller goes away
        // This must come after the block: with the stream still alive, the second step could be
        // accepted.
        gate->cancel();
        while (!seen->finished) co_await network::sleep_for(std::chrono::milliseconds(5));
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(seen->finished);
  EXPECT_FALSE(seen->after_drop_sent);  // the step after the drop was dropped, not queued
}

TEST(PullModel, TheStorePullDownloadsFromTheHubAndAddsTheModel) {
  test_support::TempFolder dir;
  standins::HubStandin hub(dir.path);
  const Bytes model = test_support::make_gguf({.layers = 3}, 21);
  hub.put_file("org/tiny", "Tiny.gguf", model);
  auto models = std::make_shared<store::ModelStore>(open_store(dir / "models"));
  ModelPull pull = store_pull(models, {hub.address(), hub.ca_file()});
  asio::io_context io;
  ASSERT_TRUE(network::run_to_end(
      io,
      [&]() -> network::Task<void> {
        auto ex = io.get_executor();
        v1::PullModelRequest request;
        request.repo = "org/tiny";
        request.file = "Tiny.gguf";
        tavrin::TaskGroup pulls(ex);
        auto stream = pull_model(pulls, ex, pull, request, false);
        // Whole steps are kept here, since drain would reduce them to their done bytes and lose
        // the stage, the total and the added model.
        std::vector<v1::PullModelResponse> steps;
        std::optional<Refusal> error;
        while (auto item = co_await stream.next()) {
          if (*item)
            steps.push_back(**item);
          else
            error = item->error();
        }
        EXPECT_FALSE(error) << (error ? error->message : "");
        CO_ASSERT_TRUE(!error);
        // At least one downloading step, one hashing step and the added model. It also keeps the
        // index of the last but one step in range.
        CO_ASSERT_TRUE(steps.size() >= 3u);
        CO_ASSERT_TRUE(steps.front().progress());
        EXPECT_EQ(steps.front().progress()->stage, "downloading");
        const auto* last_progress = steps[steps.size() - 2].progress();
        CO_ASSERT_TRUE(last_progress);
        EXPECT_EQ(last_progress->stage, "hashing");
        // Hashing has to report its full end, done equal to total, before the model is announced.
        EXPECT_EQ(last_progress->done_bytes, model.size());
        EXPECT_EQ(last_progress->total_bytes, model.size());
        const auto* added = steps.back().added();
        CO_ASSERT_TRUE(added);
        // No name was asked for: it is the file name without its extension.
        EXPECT_EQ(added->name, "Tiny");
        EXPECT_EQ(added->file_bytes, model.size());
        EXPECT_EQ(added->layer_count, 3u);
        EXPECT_TRUE(added->complete);
        auto listed = list_models(*models);
        CO_ASSERT_TRUE(listed);
        CO_ASSERT_EQ(listed->models.size(), 1u);
        // The hash in the stream's last step must be the one that the store lists, so a caller can
        // use it at once.
        EXPECT_EQ(listed->models[0].blake3, added->blake3);

        // A file of this computer named by a remote caller, and a file the hub lacks.
        v1::PullModelRequest local;
        local.path = (dir / "models" / "downloads" / "Tiny.gguf").string();
        v1::PullModelRequest missing;
        missing.repo = "org/tiny";
        missing.file = "gone.gguf";
        const std::vector<std::pair<v1::PullModelRequest, std::string>> refused{
            {local, "a model file is added on the computer that holds it"},
            {missing, hub.address() + "/org/tiny/resolve/main/gone.gguf: 404 Not Found"}};
        // Both requests run as not local and fail before their first step, so the list of done
        // bytes stays empty. They share the group with the pull that went well.
        for (const auto& [req, message] : refused) {
          auto [done, failure] = co_await drain(pull_model(pulls, ex, pull, req, false));
          EXPECT_TRUE(done.empty());
          CO_ASSERT_TRUE(failure);
          EXPECT_EQ(failure->message, message);
        }
      },
      std::chrono::seconds(60)));
  store::close_model_store(*models);
}

// The limit is 50 MiB, 50 * 1024 * 1024 = 52,428,800 bytes, and a file of exactly that size
// counts.
TEST(FindModelFiles, AnswersTheBigGgufFilesOfTheDataFoldersDownloadsLargestFirst) {
  asio::io_context io;
  test_support::TempFolder data;
  const auto big = [&](const std::string& name, std::uint64_t size) {
    const fs::path path = write_gguf(data / "downloads" / name, 2, 5);
    fs::resize_file(path, size);  // sparse: the walk reads sizes, not contents
  };
  // One byte under the limit, so it must be missing from the answer.
  big("small.gguf", 52'428'800 - 1);
  big("least.gguf", 52'428'800);
  // The upper-case extension has to count too, and the extra 10 bytes put this file first.
  big("bigger.GGUF", 52'428'800 + 10);
  big("odd-\xff.gguf", 52'428'800 + 5);  // a name that is not UTF-8
  ASSERT_TRUE(network::run_to_end(
      io,
      [&]() -> network::Task<void> {
        auto found = co_await find_model_files(data.path);
        // Other start folders of this computer may hold files too: keep those of the data folder.
        const std::string downloads = (data / "downloads").string() + "/";
        // The filter keeps the order of the answer, so the comparison still checks largest first.
        // The slash at the end of the prefix keeps out a sibling folder whose name merely begins
        // with downloads.
        std::vector<std::pair<std::string, std::uint64_t>> ours;
        for (const auto& f : found.files)
          if (f.path.starts_with(downloads))
            ours.emplace_back(f.path.substr(downloads.size()), f.size);
        using Listed = std::vector<std::pair<std::string, std::uint64_t>>;
        // The single bad byte comes back as the three bytes EF BF BD, which makes the path valid
        // UTF-8; the sizes fall from 52,428,810 to 52,428,800.
        EXPECT_EQ(ours, (Listed{{"bigger.GGUF", 52'428'810},
                                {"odd-\xEF\xBF\xBD.gguf", 52'428'805},  // U+FFFD in its place
                                {"least.gguf", 52'428'800}}));
      },
      std::chrono::seconds(60)));
}
