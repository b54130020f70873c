// `model pull`, `model add`, `model list`, `model fetch` and `model export`.
#include "tavrin/commands/model.hpp"

#include <fmt/format.h>

#include <ostream>
#include <system_error>

#include "call_loop.hpp"
#include "tavrin/api/client.hpp"
#include "tavrin/commands/progress.hpp"
#include "tavrin/commands/service_calls.hpp"
#include "tavrin/models/catalog.hpp"
#include "tavrin/models/hub_download.hpp"
#include "tavrin/models/models_folder.hpp"
#include "tavrin/models/pull.hpp"
#include "tavrin/store/hub_download.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin::commands {
namespace fs = std::filesystem;

namespace {

// Brings model files into this device's store, lists them and writes layer windows out again. Add
// and pull both end in the same import; pull first downloads the file into a folder. Each command
// that opens the store closes it on every path before it returns, which is why results are often
// checked only after the close; a new early return has to do the same. Listing asks the running
// service when the store can't be opened, and fetching goes through the fetcher it is handed. A
// progress line is ended before any other text is written.
void print_row(std::ostream& out, const std::string& name, std::uint32_t layers,
               std::uint64_t bytes, const std::string& presence, const std::string& hash) {
  out << fmt::format("{:<40} {:>3} layers {:>10}  {:<16} {}\n", name, layers, format_bytes(bytes),
                     presence, hash);
}

std::string added_lines(const store::WindowedModel& added, std::uint64_t length) {
  return fmt::format("Added {} \u2014 {} layers, {}.\n", added.name, added.layer_count(),
                     format_bytes(length)) +
         fmt::format("Hash {}\n", added.hash.hex());
}

// The model's own file, for a model added in place: a window written over it (or over the scratch
// and ranges files beside the output) would destroy the bytes the store reads.
Result<void> spare_the_model_file(const store::ModelStore& models, std::string_view model,
                                  const fs::path& out) {
  auto entry = store::read_model_header(models, model);
  if (!entry) return {};  // the export says why
  auto info = models.store->blob(entry->hash);
  // A failed lookup, an unknown blob and a blob that is not a reference all let the export go on.
  // The tests run in this order because each one makes the next dereference valid.
  if (!info || !*info || (*info)->form != store::BlobForm::Reference) return {};
  const fs::path source((*info)->path);
  for (const fs::path& written :
       {out, store::with_extension(out, "part"), store::with_extension(out, "ranges")}) {
    std::error_code ec;
    // This compares the files themselves and not their spelling, so a link or a relative path to
    // the model's file is caught as well. An output that does not exist yet gives false and sets
    // ec; without ec that ordinary case could throw.
    if (fs::equivalent(written, source, ec))
      return fail(ErrorKind::Refused,
                  fmt::format("{} is the file of the model {}: write the window to another file",
                              written.string(), entry->name));
  }
  return {};
}

}  // namespace

Result<void> model_add_command(const fs::path& data_dir, const fs::path& file, std::ostream& out) {
  std::error_code ec;
  // The size is read first, so a missing file fails before the store is opened. It is also the
  // total for the progress line and the size in the final message.
  const std::uint64_t length = fs::file_size(file, ec);
  if (ec) return fail(fmt::format("{}: {}", file.string(), ec.message()));
  auto models = models::open_model_store(data_dir);
  if (!models) return std::unexpected(models.error());
  ProgressLine line = progress_line("Hashing", out);
  auto added = store::import_model_file(
      *models, file, [&](std::uint64_t done) { report_progress(line, done, length); });
  // The store is closed and the line ended before the result is looked at, so success and failure
  // leave the same state behind.
  store::close_model_store(*models);
  end_progress(line);
  if (!added) return std::unexpected(added.error());
  out << added_lines(*added, length)
      << "The other members fetch its layers from this device while tavrin-node serve runs.\n";
  return {};
}

Result<void> model_pull_command(const fs::path& data_dir, const cli::ModelAction::Pull& pull,
                                std::ostream& out, const fs::path& ca_file) {
  std::string repo = pull.repo;
  std::string file = pull.file.value_or(std::string());
  // With a file given, the repository is used as typed and the quant is not looked at. Without
  // one, the same argument is a name to find in the catalogue, and the entry found supplies both
  // repository and file.
  if (!pull.file) {
    auto found = models::find_catalog_model(pull.repo, pull.quant);
    if (!found) return fail(ErrorKind::NotFound, found.error() + " (tavrin-node model catalog)");
    repo = std::move(found->first);
    file = std::move(found->second);
  }
  // Opening the store before the download means that a store which can't be opened is reported
  // before a large file is transferred.
  auto models = models::open_model_store(data_dir);
  if (!models) return std::unexpected(models.error());
  const fs::path folder = pull.to ? *pull.to : data_dir / models::kDownloadsFolder;
  ProgressLine downloading = progress_line("Downloaded", out);
  auto got = models::download_model_file(
      store::HubSource{pull.source, ca_file}, repo, file, folder,
      [&](std::uint64_t done, bool known, std::uint64_t total) {
        // The total counts only when the source made it known; otherwise it is left out and the
        // line shows the bytes done without an "of".
        report_progress(downloading, done,
                        known ? std::optional<std::uint64_t>(total) : std::nullopt);
      });
  end_progress(downloading);
  if (!got) {
    store::close_model_store(*models);
    return std::unexpected(got.error());
  }
  // Without a published hash there was nothing to compare with, so the computed one is printed for
  // the person to check.
  if (got->published)
    out << fmt::format("{} matches its published SHA-256.\n", got->path.string());
  else
    out << fmt::format("{} \u2014 the source published no SHA-256; it is {}.\n", got->path.string(),
                       got->sha256);
  ProgressLine hashing = progress_line("Hashing", out);
  // If this import fails, the command returns the error and leaves the downloaded file in its
  // folder.
  auto added = store::import_model_file(
      *models, got->path, [&](std::uint64_t done) { report_progress(hashing, done, got->size); });
  store::close_model_store(*models);
  end_progress(hashing);
  if (!added) return std::unexpected(added.error());
  out << added_lines(*added, got->size);
  return {};
}

Result<void> model_list_command(const fs::path& data_dir, const cli::ModelAction::List& list,
                                std::ostream& out) {
  auto models = models::open_model_store(data_dir);
  // Any failure to open the store leads to the service, whatever its cause. If the service fails
  // too, both messages are given, since the first may be the one that matters.
  if (!models) {
    auto answer = run_calls<v1::ListModelsResponse>(
        [&]() -> boost::asio::awaitable<Result<v1::ListModelsResponse>> {
          co_return co_await api::call_control_api<v1::ListModelsResponse>(
              service_address(list.api), "ListModels", v1::ListModelsRequest{});
        });
    if (!answer)
      return fail(
          fmt::format("{}; and the service: {}", models.error().message, answer.error().message));
    for (const auto& m : answer->models)
      print_row(out, m.name, m.layer_count, m.file_bytes, m.complete ? "whole" : "in part",
                m.blake3);
    return {};
  }
  auto tags = store::list_model_tags(*models);
  if (tags) {
    for (const auto& tag : *tags) {
      // The lookup uses the tag's hash and not its name, so the row describes exactly the file the
      // tag points to. A header that can't be read costs one row and not the whole list.
      auto model = store::read_model_header(*models, tag.hash.hex());
      if (!model) {
        out << fmt::format("{:<40} {}\n", tag.name, model.error().message);
        continue;
      }
      const std::uint64_t length = model->file_length();
      // For a model of 32 layers the window is {0, 33}. The answer is set against the length of
      // the whole file: nothing missing is shown as "whole".
      auto missing =
          store::window_missing_bytes(*models, *model, LayerWindow{0, model->layer_count() + 1});
      // When the missing bytes can't be counted, the whole length is taken as absent and the row
      // says "0 KB here".
      const std::uint64_t absent = missing ? *missing : length;
      const std::string presence =
          absent == 0 ? std::string("whole")
                      : format_bytes(length > absent ? length - absent : 0) + " here";
      print_row(out, tag.name, model->layer_count(), length, presence, tag.hash.hex());
    }
    if (tags->empty()) out << "No models on this device yet: tavrin-node model add <file.gguf>\n";
  }
  store::close_model_store(*models);
  // A failed tag listing is reported only now, because the store had to be closed first.
  if (!tags) return std::unexpected(tags.error());
  return {};
}

Result<void> model_fetch_command(const cli::ModelAction::Fetch& fetch, const WindowFetcher& fetcher,
                                 std::ostream& out) {
  ProgressLine line = progress_line("Fetched", out);
  auto fetched = run_calls<FetchedWindow>([&]() -> boost::asio::awaitable<Result<FetchedWindow>> {
    // The callback holds a reference to the line above, so the line has to outlive the whole
    // fetch.
    std::function<void(std::uint64_t)> progress = [&line](std::uint64_t done) {
      report_progress(line, done);
    };
    auto pending = fetcher(std::move(progress));
    co_return co_await std::move(pending);
  });
  end_progress(line);
  if (!fetched) return std::unexpected(fetched.error());
  // The size printed is that of the requested layers by the model's layout, not a count of the
  // bytes transferred.
  auto bytes = store::window_byte_count(fetched->model.layout, fetch.layers);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string window = fetch.layers.text();
  out << fmt::format("The layers {} of {} are on this device ({}), from {}.\n", window,
                     fetched->model.name, format_bytes(*bytes), fetched->from.short_text())
      << fmt::format(
             "Write them for the engine: tavrin-node model export {} --layers {} --out <file>\n",
             fetched->model.name, window);
  return {};
}

Result<void> model_export_command(const fs::path& data_dir,
                                  const cli::ModelAction::Export& exported, std::ostream& out) {
  auto models = models::open_model_store(data_dir);
  if (!models) return std::unexpected(models.error());
  // This has to come before the export, which may already write to the output and the files beside
  // it.
  if (auto spared = spare_the_model_file(*models, exported.model, exported.out); !spared) {
    store::close_model_store(*models);
    return spared;
  }
  auto written = store::export_model_window(*models, exported.model, exported.layers, exported.out,
                                            exported.compact);
  store::close_model_store(*models);
  if (!written) return std::unexpected(written.error());
  std::uint64_t length = written->file_length();
  // The header gives the length of the full model file. A compact export has a length of its own,
  // so that one is read from the disk.
  if (exported.compact) {
    std::error_code ec;
    length = fs::file_size(exported.out, ec);
    if (ec) return fail(fmt::format("{}: {}", exported.out.string(), ec.message()));
  }
  // The window is already written by now: an error from here on leaves the output file in place.
  auto bytes = store::window_byte_count(written->layout, exported.layers);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string window = exported.layers.text();
  out << fmt::format("Wrote the layers {} of {} to {} ({} of data in a {} file).\n", window,
                     written->name, exported.out.string(), format_bytes(*bytes),
                     format_bytes(length))
      << fmt::format("Run them: tavrin-node ring --model {} --layers {} ...\n",
                     exported.out.string(), window);
  return {};
}

}  // namespace tavrin::commands
