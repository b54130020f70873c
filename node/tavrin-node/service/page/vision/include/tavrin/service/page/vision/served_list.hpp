#pragma once
// The served models as <data>/vision/served.json keeps them, and the rules the vision routes
// share: the ready models' names, the confidence a picture is asked with, and the objects of a
// detection's answer.
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"

namespace tavrin::service::page::vision {

using Json = nlohmann::ordered_json;

// The models the worker package runs without training, by their exact names.
inline constexpr std::array<std::string_view, 11> kReadyModels{
    "yolo11n",       "yolo11s",          "yolo11m",           "yolo11n-seg",
    "yolo11n-cls",   "rf-detr-nano",     "rf-detr-small",     "rf-detr-medium",
    "rf-detr-large", "rf-detr-seg-nano", "rf-detr-seg-medium"};
inline constexpr std::string_view kReadyPrefix = "ready:";
inline constexpr double kDefaultConf = 0.25;

bool is_ready_model(std::string_view name);

// What a worker loads for a model a person names: the text itself for "ready:" and a ready name,
// else the newest checkpoint of the run of that id; or the refusal (400 no such ready model, 404 no
// such run, 409 no checkpoint yet).
struct Weights {
  std::string text;
  unsigned status = 200;
  std::string_view refusal;
};
Weights model_weights(const std::filesystem::path& data_dir, const std::string& model);

// The shortest decimal text that reads back as the number, never with an exponent and without a
// fraction when it is whole: "0.25", "2", "0.0001".
std::string plain_decimal(double value);

// A confidence a person or a program gives: kept when finite and within 0.01 to 0.99.
std::optional<double> usable_conf(std::optional<double> conf);
// The confidence a picture is asked with: the request's when usable, else the served entry's
// "conf" when it is a number (of any value: a hand-edited file is taken at its word), else 0.25.
double detection_conf(std::optional<double> asked, const Json& entry);

// <data>/vision/served.json
std::filesystem::path served_list_path(const std::filesystem::path& data_dir);

// The entries of a served list's text: empty when it is no JSON array.
std::vector<Json> parse_served_list(std::string_view text);
// The first entry whose "name" is a string equal to `name`, byte for byte.
const Json* find_served(const std::vector<Json>& list, std::string_view name);
// Removes every entry whose "name" is a string equal to `name`; whether any was.
bool remove_by_name(std::vector<Json>& list, std::string_view name);
// Sets "loaded" on every object entry: whether `names` holds its "name" (an entry without a
// string name counts as the empty name).
void mark_loaded(std::vector<Json>& list, const std::set<std::string>& names);

// One box of a worker's answer as the detection route gives it: {"class", "confidence", "box"},
// and "outline" only when the worker's is an array.
Json detection_object(const Json& box);
// The reply to a detection: the name, the answer's "task", "width", "height", "ms" and "classes",
// and one object per element of its "boxes".
Json detection_reply(std::string_view model, const Json& answer);

// The served list in its file. Every change reads, changes and writes the file under one lock, so
// that two changes at once both land; the file is written whole, through a side file.
class ServedFile {
 public:
  explicit ServedFile(std::filesystem::path data_dir) : path_(served_list_path(data_dir)) {}

  // A missing, unreadable or malformed file reads as no entries.
  std::vector<Json> read() const;
  // Reads the list, lets `change` change it, and writes it back when `change` says so. The
  // error's message is the system's text of a failed write.
  template <class F>
  Result<void> change(F&& change_list) {
    std::lock_guard lock(mutex_);
    std::vector<Json> list = read();
    if (!change_list(list)) return {};
    return write(list);
  }

 private:
  Result<void> write(const std::vector<Json>& list) const;
  std::filesystem::path path_;
  std::mutex mutex_;
};

}  // namespace tavrin::service::page::vision
