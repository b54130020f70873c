// The checked file an engine loads for this device's windows of a model.
#include "tavrin/service/fetch/model_file.hpp"

#include <fmt/format.h>

#include <functional>

#include "tavrin/service/fetch/fetch_model.hpp"
#include "tavrin/service/runs/on_pool.hpp"
#include "tavrin/store/import_export.hpp"

namespace tavrin::service::fetch {
namespace fs = std::filesystem;
using store::ByteRange;

namespace {

void say(const core::Output& output, const std::string& line) {
  output.to_errors("tavrin: " + line + "\n");
}

std::string windows_text(const std::vector<LayerWindow>& windows) {
  std::string out;
  for (const auto& w : windows) out += (out.empty() ? "" : ", ") + w.text();
  return out;
}

// "bytes 1024..2048", or "bytes 1024..2048 and 2 more places, 3072 bytes in all".
std::string where(const std::vector<ByteRange>& bad) {
  std::uint64_t total = 0;
  for (const auto& r : bad) total += r.size();
  std::string first = fmt::format("bytes {}..{}", bad.front().begin, bad.front().end);
  if (bad.size() == 1) return first;
  return fmt::format("{} and {} more places, {} bytes in all", first, bad.size() - 1, total);
}

std::string what(const store::WindowedModel& model, const std::vector<LayerWindow>& windows) {
  return fmt::format("{} (layers {})", model.name, windows_text(windows));
}

// Bad bytes in the store's own copy of the model. Fetched chunks are dropped, to be fetched again.
// A model imported in place has no other copy here: when its file still gives the model's hash it
// was the tree beside it that was wrong, which is made again from the file; otherwise the file
// changed and is refused, never loaded.
Result<PreparedModelFile> refuse_stored(store::ModelStore& models,
                                        const store::WindowedModel& model,
                                        const std::vector<LayerWindow>& windows,
                                        const std::vector<ByteRange>& bad,
                                        const core::Output& output) {
  auto info = models.store->blob(model.hash);
  if (!info) return std::unexpected(info.error());
  if (*info && (*info)->form == store::BlobForm::Reference) {
    const std::string file = (*info)->path;
    auto same = models.store->recheck_reference(model.hash);
    if (!same) return std::unexpected(same.error());
    if (*same) {
      say(output,
          fmt::format("the hash tree of {} did not fit its file {}: made again from the file",
                      model.name, file));
      return PreparedModelFile{};
    }
    // The fault goes to the other members with this device's telemetry: the file's path is said
    // here only.
    say(output, fmt::format("the model file {} no longer matches the model's hash in {}", file,
                            where(bad)));
    return fail(ErrorKind::Corrupt, fmt::format("the model file of {} no longer matches the "
                                                "model's hash in {}: it is not loaded; import "
                                                "a sound copy of it again (a member that holds the "
                                                "model can run these layers meanwhile)",
                                                model.name, where(bad)));
  }
  say(output, fmt::format("{}{} does not match the model's hash in {}: refused, fetching it again",
                          kStoredCopyRefused, what(model, windows), where(bad)));
  if (auto r = models.store->drop_chunks(model.hash, store::chunk_ranges_of(bad)); !r)
    return std::unexpected(r.error());
  return PreparedModelFile{};
}

// An export that met bad bytes of the store: which they are, found by the check of the store's
// copy.
Result<PreparedModelFile> refuse_export(store::ModelStore& models,
                                        const store::WindowedModel& model,
                                        const std::vector<LayerWindow>& windows, const Error& error,
                                        const core::Output& output) {
  if (!error.is(ErrorKind::Corrupt)) return std::unexpected(error);
  auto bad = store::verify_stored_windows(models, model, windows);
  if (!bad) return std::unexpected(bad.error());
  if (bad->empty()) return std::unexpected(error);
  return refuse_stored(models, model, windows, *bad, output);
}

}  // namespace

Result<PreparedModelFile> prepare_model_file(store::ModelStore& models,
                                             const store::WindowedModel& model,
                                             const std::vector<LayerWindow>& windows,
                                             const core::Output& output) {
  if (auto whole = store::open_model_source(models, model)) {
    auto bad = store::verify_window_ranges(models, model, windows, *whole);
    if (!bad) return std::unexpected(bad.error());
    if (bad->empty()) return PreparedModelFile{*whole};
    return refuse_stored(models, model, windows, *bad, output);
  }
  const fs::path run = models.folder / "run";
  std::error_code ec;
  fs::create_directories(run, ec);
  if (ec) {
    say(output, fmt::format("{}: {}", run.string(), ec.message()));
    return fail(fmt::format("the folder of window files could not be made: {}", ec.message()));
  }
  const fs::path out = run / (model.hash.hex() + ".gguf");
  if (auto written = store::export_window_ranges(models, model, windows, out); !written)
    return refuse_export(models, model, windows, written.error(), output);
  auto bad = store::verify_window_ranges(models, model, windows, out);
  if (!bad) return std::unexpected(bad.error());
  if (bad->empty()) return PreparedModelFile{out};

  // The store's copy was checked as it was copied: the window file's bytes went bad since.
  say(output,
      fmt::format(
          "{}{} does not match the model's hash in {}: refused, written again from the store",
          kWindowFileRefused, what(model, windows), where(*bad)));
  if (auto r = store::forget_window_ranges(out, *bad); !r) return std::unexpected(r.error());
  if (auto written = store::export_window_ranges(models, model, windows, out); !written)
    return refuse_export(models, model, windows, written.error(), output);
  auto again = store::verify_window_ranges(models, model, windows, out);
  if (!again) return std::unexpected(again.error());
  if (again->empty()) return PreparedModelFile{out};
  // Written again and still bad: the store's copy or its tree may be what is wrong.
  auto stored = store::verify_stored_windows(models, model, windows);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->empty()) return refuse_stored(models, model, windows, *stored, output);
  return fail(
      ErrorKind::Corrupt,
      fmt::format("the window file of {} still does not match the model's hash in {} after it "
                  "was written again: it is not loaded",
                  what(model, windows), where(*again)));
}

boost::asio::awaitable<Result<fs::path>> ready_model_file(FetchParts parts, Bytes model_hash,
                                                          std::vector<LayerWindow> windows,
                                                          v1::PlacementPlan plan,
                                                          boost::asio::any_io_executor blocking) {
  auto models = parts.models;
  if (!models) co_return fail("this device has no model store");
  std::string refused;
  for (int round = 0; round < 2; ++round) {
    auto fetching = fetch_model_from_member(parts, model_hash, windows, plan);
    auto fetched = co_await std::move(fetching);
    if (!fetched && round > 0)
      co_return fail(ErrorKind::Corrupt,
                     fmt::format("the bad bytes of {} could not be fetched again: {}", refused,
                                 fetched.error().message));
    if (!fetched) co_return std::unexpected(fetched.error());
    refused = what(*fetched, windows);
    std::function<Result<PreparedModelFile>()> prepare =
        [models, windows, output = parts.output,
         model = std::make_shared<store::WindowedModel>(std::move(*fetched))]() {
          return prepare_model_file(*models, *model, windows, output);
        };
    auto preparing = runs::on_pool(blocking, std::move(prepare));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(prepared.error());
    if (prepared->path) co_return *prepared->path;
  }
  co_return fail(
      ErrorKind::Corrupt,
      fmt::format(
          "the bytes of {} still do not match the model's hash after they were fetched again",
          refused));
}

}  // namespace tavrin::service::fetch
