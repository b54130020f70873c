/*
 * Brings one model file into the store, from a path on this computer or by download from a hub.
 * Both ways end in a path that goes through the same import. The download and the import each
 * report progress through their own reporter, and a successful pull ends with one Added event.
 * Failures are returned to the caller, not sent as events.
 */
#include "tavrin/models/pull.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "tavrin/models/catalog.hpp"
#include "tavrin/models/hub_download.hpp"
#include "tavrin/models/model_names.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/store/import_export.hpp"

namespace tavrin::models {
namespace fs = std::filesystem;

// Passes on the first call, then at most one per kPullReportGap, and the one where done reaches a
// known total, so that a listener sees the end even right after another report.
void report_pull_progress(PullReporter& reporter, std::uint64_t done, bool total_known,
                          std::uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  const bool due =
      !reporter.last || now - *reporter.last > kPullReportGap || (total_known && done == total);
  if (!due) return;
  reporter.last = now;
  if (!reporter.events || !*reporter.events) return;
  PullEvent e;
  e.stage = reporter.stage;
  e.done = done;
  // Left unset when the total is unknown, so a listener can tell that from a total of 0.
  if (total_known) e.total = total;
  (*reporter.events)(std::move(e));
}

store::HubSource public_hub() { return {std::string(store::kPublicHub), {}}; }

namespace {

// A regular file, not followed through a link.
bool plain_file(const fs::path& path) {
  auto facts = platform::file_facts_no_follow(path);
  return facts && facts->regular;
}

Result<fs::path> local_file(const PullRequest& request) {
  // Refused before the path is looked at, so the answer does not reveal whether the file exists.
  if (!request.local_allowed)
    return fail(ErrorKind::Refused, "a model file is added on the computer that holds it");
  const std::string trimmed = trim_white_space(request.path);
  if (!plain_file(trimmed))
    return fail(ErrorKind::NotFound, fmt::format("{}: no such file on this computer", trimmed));
  return fs::path(trimmed);
}

Result<fs::path> hub_file(const PullRequest& request, store::ModelStore& store,
                          const store::HubSource& hub, const PullEvents& events) {
  std::string repo = request.repo;
  std::string file = request.file;
  // Without a file name, repo is search text for the catalog, which yields the real repository and
  // file. With one, both are used as given.
  if (file.empty()) {
    auto found =
        find_catalog_model(request.repo, request.quant.empty() ? kDefaultQuant : request.quant);
    if (!found) return fail(ErrorKind::NotFound, found.error());
    repo = std::move(found->first);
    file = std::move(found->second);
  }
  PullReporter reporter{std::string(kStageDownloading), &events, {}};
  auto got = download_model_file(hub, repo, file, store.folder / kDownloadsFolder,
                                 [&](std::uint64_t done, bool known, std::uint64_t total) {
                                   report_pull_progress(reporter, done, known, total);
                                 });
  if (!got) return std::unexpected(got.error());
  return got->path;
}

}  // namespace

Result<store::WindowedModel> pull_model(const PullRequest& request, store::ModelStore& store,
                                        const store::HubSource& hub, const PullEvents& events) {
  auto path = request.path.empty() ? hub_file(request, store, hub, events) : local_file(request);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const fs::path abs = fs::absolute(*path, ec);
  if (ec) return fail_os(fmt::format("{}: {}", path->string(), ec.message()), ec.value());
  // A failure here does not stop the pull: ec stays set, and the progress callback then reports
  // without a total. For that reason ec must not be reused before the import returns.
  const std::uint64_t length = fs::file_size(abs, ec);
  PullReporter reporter{std::string(kStageHashing), &events, {}};
  auto model = store::import_model_file(
      store, abs, [&](std::uint64_t done) { report_pull_progress(reporter, done, !ec, length); });
  if (!model) return std::unexpected(model.error());
  if (events) {
    PullEvent added;
    added.kind = PullEvent::Kind::Added;
    added.name = model->name;
    added.blake3 = model->hash.hex();
    added.size = model->file_length();
    added.layers = model->layer_count();
    events(std::move(added));
  }
  return model;
}

}  // namespace tavrin::models
