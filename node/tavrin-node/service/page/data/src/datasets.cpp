// Data sets' records, the busy folders and the worker runs that make versions.
#include "tavrin/service/page/data/datasets.hpp"

#include "parts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavrin/common/lower_case.hpp"
#include "tavrin/common/name_rules.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"
#include "tavrin/service/page/projects/project.hpp"

namespace tavrin::service::page::data {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

void BusyFolders::FolderClaim::release() {
  if (!folders_) return;
  {
    std::lock_guard hold(folders_->mutex_);
    folders_->paths_.erase(path_);
  }
  folders_.reset();
}

std::optional<FolderClaim> BusyFolders::claim_folder(const fs::path& path) {
  std::lock_guard hold(mutex_);
  if (!paths_.insert(path).second) return std::nullopt;
  return FolderClaim(shared_from_this(), path);
}

bool BusyFolders::is_busy(const fs::path& path) const {
  std::lock_guard hold(mutex_);
  return paths_.contains(path);
}

bool is_dataset_kind(std::string_view kind) {
  return std::find(projects::kProjectKinds.begin(), projects::kProjectKinds.end(), kind) !=
         projects::kProjectKinds.end();
}

bool is_dataset_id(std::string_view id) { return is_lower_name(id); }

std::string make_dataset_id(std::string_view name) {
  const std::string lower = lower_case_text(name);
  std::string id;
  for (std::size_t i = 0; i < lower.size();) {
    char32_t cp = 0;
    i += utf8_scalar_at(lower, i, cp);
    if (cp == U'\'' || cp == 0x02BB || cp == 0x02BC || cp == 0x2018 || cp == 0x2019) continue;
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'))
      id += static_cast<char>(cp);
    else if (!id.empty() && id.back() != '-')
      id += '-';
  }
  auto trim_dashes = [&] {
    while (!id.empty() && id.back() == '-') id.pop_back();
  };
  trim_dashes();
  if (id.size() > 40) id.resize(40);
  trim_dashes();
  return id;
}

Json settle_dataset_meta(const BusyFolders& busy, const fs::path& folder) {
  Json meta = jobs::read_meta_json(folder);
  // A record that is JSON but no object is no data set: nothing is built on it.
  if (!meta.is_object()) return nullptr;
  const auto reading = [](const Json& m) {
    const auto state = m.find("state");
    return state != m.end() && *state == "reading";
  };
  if (!reading(meta)) return meta;
  // A run writes its record while it holds the folder's claim and settles it before letting go:
  // the record is read again with no claim taken or let go meanwhile, so that a run that ended
  // between the first read and the check is not taken for one cut off.
  (void)busy.while_unclaimed(folder, [&] {
    meta = jobs::read_meta_json(folder);
    if (!meta.is_object() || !reading(meta)) return;
    meta["state"] = "failed";
    meta["why"] = "the agent stopped while this was being read: read it again";
    jobs::write_meta_json(folder, meta);
  });
  if (!meta.is_object()) return nullptr;
  return meta;
}

namespace {

Json member(const Json& meta, const char* key) {
  const auto it = meta.find(key);
  return it == meta.end() ? Json(nullptr) : *it;
}

// The "n" of the last version when it is a whole number of zero or more; 0 otherwise.
std::uint64_t last_version(const Json& meta) {
  const auto versions = meta.find("versions");
  if (versions == meta.end() || !versions->is_array() || versions->empty()) return 0;
  const Json& last = versions->back();
  if (!last.is_object()) return 0;
  const auto n = last.find("n");
  if (n == last.end()) return 0;
  if (n->is_number_unsigned()) return n->get<std::uint64_t>();
  if (n->is_number_integer() && n->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(n->get<std::int64_t>());
  return 0;
}

fs::path version_folder(const fs::path& folder, std::uint64_t n) {
  return folder / fmt::format("v{}", n);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

jobs::ReaderRow scan_reader(fs::path kept_copy, std::uint64_t version) {
  jobs::ReaderRow row;
  row.on_line = [kept_copy, version](Json& s, const jobs::WorkerLine& l) {
    if (l.event == "read") {
      jobs::copy_members(s, l.value, {"done", "of"});
    } else if (l.event == "scanned") {
      s["state"] = "ready";
      s["checked"] = l.now;
      const Json change = jobs::line_member(l.value, "change");
      if (jobs::is_true(change, "same")) {
        remove_quietly(kept_copy);
      } else if (auto versions = s.find("versions"); versions != s.end() && versions->is_array()) {
        // A version's keys in the order its readers know them by: number, time, summary.
        versions->push_back(
            Json{{"n", version}, {"at", l.now}, {"summary", jobs::without_event(l.value)}});
      }
    } else if (l.event == "failed") {
      jobs::fail_with_text(s, l.value);
      remove_quietly(kept_copy);
    } else {
      return false;
    }
    return true;
  };
  row.at_end = [kept_copy](Json& s, std::int64_t now) {
    if (!jobs::failed_while(s, "reading", now, false)) return false;
    remove_quietly(kept_copy);
    return true;
  };
  return row;
}

Json dataset_summary(std::string_view id, const Json& meta) {
  Json summary = Json::object();
  summary["id"] = id;
  for (const char* key :
       {"name", "folder", "kind", "project", "keep", "state", "why", "done", "of", "checked"})
    summary[key] = meta.is_object() ? member(meta, key) : Json(nullptr);
  const Json versions = meta.is_object() ? member(meta, "versions") : Json(nullptr);
  summary["versions"] = versions.is_array() ? versions.size() : 0;
  summary["last"] = versions.is_array() && !versions.empty() ? versions.back() : Json(nullptr);
  return summary;
}

bool has_version(const Json& meta, std::uint64_t n) {
  if (!meta.is_object()) return false;
  const auto versions = meta.find("versions");
  if (versions == meta.end() || !versions->is_array()) return false;
  return std::any_of(versions->begin(), versions->end(), [&](const Json& v) {
    if (!v.is_object()) return false;
    const auto it = v.find("n");
    if (it == v.end()) return false;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == n;
    return it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(it->get<std::int64_t>()) == n;
  });
}

std::optional<std::string> start_dataset_worker(const fs::path& data_dir, const fs::path& folder,
                                                Json meta, RunMode mode, std::uint64_t clean_of,
                                                FolderClaim claim) {
  const std::uint64_t previous = last_version(meta);
  const std::uint64_t n = previous + 1;
  const fs::path next = version_folder(folder, n);
  remove_quietly(next);

  const std::string kind = text_or(meta, "kind", "own");
  std::vector<std::string> args;
  if (mode == RunMode::Read) {
    args = {"scan",   text_or(meta, "folder", ""),  folder.string(), next.string(), "--kind", kind,
            "--keep", text_or(meta, "keep", "copy")};
    if (previous != 0) {
      args.push_back("--previous");
      args.push_back(version_folder(folder, previous).string());
    }
  } else {
    args = {"clean",       folder.string(), version_folder(folder, clean_of).string(),
            next.string(), "--kind",        kind};
  }
  jobs::WorkerStart start{data_dir,    "data", std::move(args), folder, jobs::WorkerInput::Discard,
                          std::nullopt};
  auto process = jobs::start_worker(start);
  if (!process) {
    if (process.error().is(ErrorKind::Unavailable)) return process.error().message;
    return "the worker did not start: " + process.error().message;
  }

  // The claim lasts until the reader has settled the record and the worker has ended.
  auto held = std::make_shared<FolderClaim>(std::move(claim));
  jobs::StartedJob job{.process = std::move(*process),
                       .row = scan_reader(next, n),
                       .state = std::move(meta),
                       .state_file = folder / "meta.json",
                       .write_state = false,
                       .at_end = [held] { held->release(); }};
  auto started = jobs::start_job(std::move(job));
  if (started) return std::nullopt;
  // Nothing would read the worker or settle the record: its half-made version goes, and the claim
  // is let go so that the set can be read again.
  remove_quietly(next);
  held->release();
  return started.error().message;
}

}  // namespace tavrin::service::page::data
