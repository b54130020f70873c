// The served list's file and the rules of its entries.
#include "tavrin/service/page/vision/served_list.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "tavrin/common/files.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/training/run_folder.hpp"
#include "tavrin/service/page/vision/routes.hpp"

namespace tavrin::service::page::vision {
namespace fs = std::filesystem;

namespace {

// Far beyond any list a person keeps; a larger file is not read at all.
constexpr std::uint64_t kServedFileMost = 64ull << 20;

// A missing key and a value that is not an object both give null, so replies built from this keep
// their keys whatever the worker sent.
Json value_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

bool has_name(const Json& entry, std::string_view name) {
  if (!entry.is_object()) return false;
  // The string test must come before get_ref, which throws on another type.
  const auto it = entry.find("name");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

}  // namespace

bool is_ready_model(std::string_view name) {
  return std::find(kReadyModels.begin(), kReadyModels.end(), name) != kReadyModels.end();
}

Weights model_weights(const fs::path& data_dir, const std::string& model) {
  // A ready model needs no folder: its whole text, prefix included, is returned as the weights.
  if (model.starts_with(kReadyPrefix)) {
    if (!is_ready_model(std::string_view(model).substr(kReadyPrefix.size())))
      return {{}, 400, kNoReadyModel};
    return {model, 200, {}};
  }
  std::error_code ec;
  // The id is checked first, so a text that is not a plain id is never joined to the runs folder.
  if (!jobs::is_plain_id(model) || !fs::is_directory(training::runs_folder(data_dir) / model, ec))
    return {{}, 404, kNoSuchRun};
  // A run that exists but has no checkpoint yet is a 409, apart from the 404 of an unknown run.
  auto checkpoint = training::latest_checkpoint(training::runs_folder(data_dir) / model);
  if (!checkpoint) return {{}, 409, kNoCheckpoint};
  return {std::move(*checkpoint), 200, {}};
}

std::string plain_decimal(double value) {
  // The largest double has 309 digits before the point in fixed form, so the buffer has room.
  // to_chars writes no closing zero byte, which is why the string is built from the two pointers.
  char text[400];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(text, end) : std::string("0");
}

std::optional<double> usable_conf(std::optional<double> conf) {
  // 0.01 and 0.99 themselves pass; 0.005 and 1 do not. NaN needs the isfinite test, since both
  // comparisons are false for it.
  if (!conf || !std::isfinite(*conf) || *conf < 0.01 || *conf > 0.99) return std::nullopt;
  return conf;
}

double detection_conf(std::optional<double> asked, const Json& entry) {
  // An unusable request value is dropped, not clamped: with 1.5 asked and 0.4 in the entry, the
  // result is 0.4. With neither, the default applies.
  if (auto conf = usable_conf(asked)) return *conf;
  const Json own = value_or_null(entry, "conf");
  if (own.is_number()) return own.get<double>();
  return kDefaultConf;
}

fs::path served_list_path(const fs::path& data_dir) { return data_dir / "vision" / "served.json"; }

std::vector<Json> parse_served_list(std::string_view text) {
  auto value = json::read_document(text, [](json::Reader& r) { return r.any(); });
  // Text that does not parse and JSON that is not an array both give an empty list. The entries
  // are not checked here, so the functions that read them test their types.
  if (!value || !value->is_array()) return {};
  std::vector<Json> list;
  list.reserve(value->size());
  for (auto& entry : *value) list.push_back(std::move(entry));
  return list;
}

// The pointer leads into the caller's list, so it holds only while that list lives unchanged. With
// duplicate names the first entry wins.
const Json* find_served(const std::vector<Json>& list, std::string_view name) {
  for (const auto& entry : list)
    if (has_name(entry, name)) return &entry;
  return nullptr;
}

bool remove_by_name(std::vector<Json>& list, std::string_view name) {
  const auto before = list.size();
  // Removes every entry of that name; entries without a string name stay.
  std::erase_if(list, [&](const Json& entry) { return has_name(entry, name); });
  return list.size() != before;
}

void mark_loaded(std::vector<Json>& list, const std::set<std::string>& names) {
  for (auto& entry : list) {
    // Skipped because setting a key on an array or a number would throw.
    if (!entry.is_object()) continue;
    const auto it = entry.find("name");
    // An entry without a string name is looked up as the empty name, so it still gets a "loaded"
    // value.
    const std::string name = it != entry.end() && it->is_string() ? it->get<std::string>() : "";
    entry["loaded"] = names.contains(name);
  }
}

// Renames the worker's keys for the reply: name becomes class, conf becomes confidence, and the
// four corners move into box.
Json detection_object(const Json& box) {
  Json object{{"class", value_or_null(box, "name")},
              {"confidence", value_or_null(box, "conf")},
              {"box",
               {{"x1", value_or_null(box, "x1")},
                {"y1", value_or_null(box, "y1")},
                {"x2", value_or_null(box, "x2")},
                {"y2", value_or_null(box, "y2")}}}};
  // Unlike the other keys, outline is left out when it is not an array, not sent as null.
  if (Json outline = value_or_null(box, "outline"); outline.is_array())
    object["outline"] = std::move(outline);
  return object;
}

Json detection_reply(std::string_view model, const Json& answer) {
  Json objects = Json::array();
  // An answer without a boxes array still gives a full reply with an empty objects list.
  if (const Json boxes = value_or_null(answer, "boxes"); boxes.is_array())
    for (const auto& box : boxes) objects.push_back(detection_object(box));
  return Json{{"model", model},
              {"task", value_or_null(answer, "task")},
              {"width", value_or_null(answer, "width")},
              {"height", value_or_null(answer, "height")},
              {"ms", value_or_null(answer, "ms")},
              {"objects", std::move(objects)},
              {"classes", value_or_null(answer, "classes")}};
}

std::vector<Json> ServedFile::read() const {
  auto text = read_text_file(path_, kServedFileMost);
  if (!text) return {};
  return parse_served_list(*text);
}

Result<void> ServedFile::write(const std::vector<Json>& list) const {
  // The file holds the whole list as one JSON array, the form parse_served_list reads back.
  Json array = Json::array();
  for (const auto& entry : list) array.push_back(entry);
  return write_file_atomic(path_, array.dump());
}

}  // namespace tavrin::service::page::vision
