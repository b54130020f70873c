#pragma once
// Small records that the node keeps in its data directory or reads from requests: the usage book
// ("usage/usage-days.json"), alert rules and alerts ("watch/rules.json", "watch/alerts.json"),
// projects ("projects/<id>.json"), and the bodies of a few requests. Loading a file that cannot
// be read moves it aside to "<name>.bad" before the caller writes a new one, so nothing is lost
// silently.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrin/common/json_io.hpp"

namespace tavrin::consensus::state::device {

struct Tally {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  friend bool operator==(const Tally&, const Tally&) = default;
};

// Day ("%Y-%m-%d") -> "<api key>\t<model>" -> counts.
struct Book {
  std::map<std::string, std::map<std::string, Tally>> days;
  std::int64_t last_at = 0;
  std::set<std::string> last_seen;
  friend bool operator==(const Book&, const Book&) = default;
};

struct WatchRule {
  std::string id;
  std::string measure;
  std::string when;
  double value = 0;
  std::uint32_t minutes = 0;
  bool on = false;
  friend bool operator==(const WatchRule&, const WatchRule&) = default;
};

struct Gate {
  std::string set;
  std::string rule;
  std::uint32_t hundredths = 0;
  friend bool operator==(const Gate&, const Gate&) = default;
};

struct Project {
  std::string id, name, kind, base, aim, data, knowledge, step;
  bool archived = false;
  std::int64_t createdMs = 0;
  std::int64_t changedMs = 0;
  std::vector<Gate> gate;
  friend bool operator==(const Project&, const Project&) = default;
};

// Body of "/batch/v1/jobs/{id}/resume".
struct Resume {
  bool failed = false;
  friend bool operator==(const Resume&, const Resume&) = default;
};

// The question put to an expert measure.
struct Asked {
  std::optional<std::string> model;
  std::optional<std::string> run;
  std::optional<std::string> text;
  friend bool operator==(const Asked&, const Asked&) = default;
};

// The kind of an entry of the model-names document, with the variant's content as given.
struct Name {
  enum Kind : std::uint8_t { main, refuse } kind = main;
  std::optional<nlohmann::ordered_json> content;  // none for the bare-text form
  friend bool operator==(const Name&, const Name&) = default;
};

#define TAVRIN_DEVICE_JSON(T)                   \
  void write_json(json::Writer& w, const T& v); \
  Result<void> read_json(json::Reader& r, T& v);
TAVRIN_DEVICE_JSON(Tally)
TAVRIN_DEVICE_JSON(Book)
TAVRIN_DEVICE_JSON(WatchRule)
TAVRIN_DEVICE_JSON(Gate)
TAVRIN_DEVICE_JSON(Project)
TAVRIN_DEVICE_JSON(Resume)
TAVRIN_DEVICE_JSON(Asked)
TAVRIN_DEVICE_JSON(Name)
#undef TAVRIN_DEVICE_JSON

// The documents.
Result<Book> parse_book(std::string_view text);
std::string book_json(const Book& b);
Result<std::vector<WatchRule>> parse_rules(std::string_view text);
std::string rules_json(const std::vector<WatchRule>& rules);
Result<std::vector<nlohmann::ordered_json>> parse_alerts(std::string_view text);
std::string alerts_json(const std::vector<nlohmann::ordered_json>& alerts);
Result<Project> parse_project(std::string_view text);
std::string project_json(const Project& p);  // indented by two spaces, as the project file holds it

// A file of the data directory read whole: missing means `empty`; unreadable or refused text is
// renamed to "<path>.bad" (replacing an older one) and `empty` is returned with the reason.
struct Loaded {
  std::optional<std::string> set_aside;  // why the file was moved aside, when it was
};
Book load_book(const std::filesystem::path& path, Loaded* report = nullptr);
std::vector<WatchRule> load_rules(const std::filesystem::path& path, Loaded* report = nullptr);
std::vector<nlohmann::ordered_json> load_alerts(const std::filesystem::path& path,
                                                Loaded* report = nullptr);
Result<void> save_book(const std::filesystem::path& path, const Book& b);
Result<void> save_rules(const std::filesystem::path& path, const std::vector<WatchRule>& rules);
Result<void> save_alerts(const std::filesystem::path& path,
                         const std::vector<nlohmann::ordered_json>& alerts);

// Orders of job lists (newest first).
// Batch jobs: by "meta"."created" (an integer that fits 64 signed bits), largest first; jobs
// without one last; equal keys keep their order, and no job is dropped.
void sort_batch_jobs(std::vector<nlohmann::json>& jobs);
// Vision jobs and synthetic data: by "meta".`key` (an integer that fits 64 signed bits), largest
// first, any other value or none counted as 0; equal keys keep their order.
void sort_created_jobs(std::vector<nlohmann::json>& jobs, const char* key = "created");
// Training and test runs: by "started", absent last; equal times by name, the later name first.
void sort_runs(std::vector<std::pair<std::string, nlohmann::json>>& runs);
// Tool servers: keeps entries whose "name" is present and not null.
void keep_named(std::vector<nlohmann::json>& servers);
// Review rows: rows whose "key" is not in `keys` first, each side in its order.
void sort_review_rows(std::vector<nlohmann::json>& rows, const std::set<std::string>& keys);

}  // namespace tavrin::consensus::state::device
