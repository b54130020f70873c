// A training run's summary, from its folder and the run tables.
#include "tavrin/service/page/training/run_summary.hpp"

#include <algorithm>

#include "tavrin/common/files.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/training/recipes.hpp"
#include "tavrin/service/page/training/run_folder.hpp"

namespace tavrin::service::page::training {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A missing key, or a value that is not an object, gives null, so callers need no checks of their
// own for damaged records.
Json summary_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

// An id of "base" with version "2" gives "base@2", and without a version just "base". Without an
// id the result is null, even if there is a version.
Json recipe_name(std::string_view recipe) {
  std::string id, version;
  for_each_recipe_line(recipe, [&](const RecipeLine& line) {
    if (line.section == "[recipe]" && (line.key == "id" || line.key == "version"))
      (line.key == "id" ? id : version) = std::string(without_quotes(line.value));
    return true;
  });
  if (id.empty()) return nullptr;
  return version.empty() ? id : id + "@" + version;
}

// The events are read first, from the oldest to the newest, so step and loss are those of the last
// "step" event. Only when no event tells of an end do the queue and the workers decide between
// queued, running and ended.
Json run_summary(std::string_view id, const fs::path& run, const RunQueue& runs) {
  Json recipe = nullptr, began = nullptr, steps = nullptr, step = nullptr, loss = nullptr;
  Json reason = nullptr;
  std::string state = "running";
  if (auto text = read_text_file(run / "events.jsonl", kRunEventsMost)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      auto event = Json::parse(line, nullptr, false);
      if (event.is_discarded() || !event.is_object()) continue;
      const auto kind = event.find("event");
      if (kind == event.end() || !kind->is_string()) continue;
      const auto& name = kind->get_ref<const std::string&>();
      if (name == "started") {
        recipe = summary_member(event, "recipe");
        began = summary_member(event, "at_ms");
        steps = summary_member(event, "steps");
      } else if (name == "step") {
        step = summary_member(event, "step");
        loss = summary_member(event, "loss");
      } else if (name == "done") {
        state = "done";
      } else if (name == "failed") {
        const Json code = summary_member(event, "code");
        // A run stopped by request also ends with a "failed" event; its code alone sets it apart
        // from a real failure.
        state = code.is_string() && code == "run.stopped" ? "stopped" : "failed";
        reason = Json::object();
        reason["code"] = code;
        reason["text"] = summary_member(event, "text");
      }
    }
  }
  Json place = nullptr;
  bool live = false;
  if (state == "running") {
    // The queue is asked before the workers because runs move in that direction. The other way
    // round, a run that starts between the two questions would read as ended.
    if (auto at = runs.place(id)) {
      state = "queued";
      place = *at;
    } else if (runs.is_running(id)) {
      live = true;
    } else {
      state = "ended";
    }
  }
  // A run that still waits has no "started" event yet, so its name is taken from the recipe in its
  // folder.
  if (recipe.is_null()) {
    const auto text = read_text_file(run / "recipe.toml", 16u << 20);
    recipe = recipe_name(text ? std::string_view(*text) : std::string_view());
  }
  const Json record = jobs::read_json_file(run / "run.json");
  Json pause = nullptr;
  // The marker may outlast the run, so it is read only while the run is live; an ended run shows
  // no pause.
  if (live)
    if (auto text = read_text_file(run / "pause", 1u << 20))
      pause = std::string(trim_unicode(*text));

  Json summary;
  summary["began"] = began;
  summary["dataset"] = summary_member(record, "dataset");
  summary["id"] = id;
  summary["loss"] = loss;
  summary["pause"] = pause;
  summary["place"] = place;
  summary["project"] = summary_member(record, "project");
  summary["reason"] = reason;
  summary["recipe"] = recipe;
  summary["state"] = state;
  summary["step"] = step;
  summary["steps"] = steps;
  return summary;
}

Json run_summaries(const RunQueue& runs) {
  std::vector<std::string> ids;
  std::error_code ec;
  const fs::path folder = runs_folder(runs.data_dir());
  // When the runs folder doesn't exist yet, the iterator sets the error and the list stays empty.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_valid_utf8(name) && is_valid_run_id(name)) ids.push_back(name);
  }
  // Ids begin with their time, so the descending order puts the newest run first.
  std::sort(ids.begin(), ids.end(), std::greater<>());
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(run_summary(id, folder / id, runs));
  return list;
}

}  // namespace tavrin::service::page::training
