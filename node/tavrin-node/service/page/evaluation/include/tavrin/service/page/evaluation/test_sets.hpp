#pragma once
// The test sets as this device keeps them (<data>/tests/<id>): the rules of their ids, names,
// kinds and checks, the catalogue of ready sets, the repair of a fetch or a run that an earlier
// life of the node left unfinished, the list of a set's runs, the review and vote files, and the
// cut of a set into a training environment.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/common/error.hpp"
#include "tavrin/service/page/evaluation/bodies.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"

namespace tavrin::service::page::evaluation {

// Whether `value` is an object whose `key` is the text `want`.
bool text_is(const nlohmann::ordered_json& value, const char* key, std::string_view want);

// 1 to 40 characters, each a lower-case ASCII letter, a digit or '-': a test set's id and a run's.
bool is_set_id(std::string_view text);

// The name a person gave, as the set shows it: trimmed, without control characters, at most 80
// characters.
std::string display_name(std::string_view name);
// The set's id made from its display name: ASCII letters (lower case) and digits kept, apostrophes
// dropped, every other run of characters one '-', at most 40 characters, no '-' at the end. Empty
// when the name has no ASCII letter or digit.
std::string slugify_name(std::string_view name);

bool is_kind(std::string_view kind);
bool is_check(std::string_view check);
// A check that a reward can use: every check but "judge", which asks the model itself.
bool is_reward_check(std::string_view check);

struct ReadySet {
  std::string_view id;
  std::string_view name;
  std::string_view language;
  std::string_view licence;
  std::string_view source;
  std::string_view check;
  std::uint32_t items;
};
extern const std::array<ReadySet, 5> kReadyCatalogue;
const ReadySet* find_ready_set(std::string_view id);
// The list's entry of a catalogue row; "here" when the set's items are on this computer.
nlohmann::ordered_json ready_set_entry(const std::filesystem::path& data_dir, const ReadySet& set);

// <data>/tests
std::filesystem::path tests_folder(const std::filesystem::path& data_dir);

// A set's "meta.json", a fetch that this node no longer runs (the id is not in `fetching`) made
// "failed" on the way, its half-fetched items removed.
nlohmann::ordered_json settle_fetch(const std::filesystem::path& folder, std::string_view id,
                                    const jobs::JobSet& fetching);

// The reader of a ready set's fetch into `folder`: its progress, "fetched" (the set ready with
// its items), a failure; a fetch that ends while "fetching" failed, and a failed fetch leaves no
// half set behind, so that it can be fetched again.
jobs::ReaderRow fetch_reader(std::filesystem::path folder);
// The reader of an evaluation run: its count of items, each item's progress, the result (stopped
// when a stop asked it); a worker that ends while it runs leaves the run failed.
jobs::ReaderRow test_run_reader();

// The limit of the load of a person's file into a test set, and how often the call looks at its
// worker. Callers other than tests keep the defaults.
struct CallLimits {
  // A large file is read in well under this.
  std::chrono::milliseconds load{600'000};
  std::chrono::milliseconds poll{50};
};

// A new test set's file read into its set.jsonl: "tavrin_train.evaluate" "load" <file> <set
// file>; the whole-output answer, null when there is none. A worker still running past
// `limits.load` is killed: no answer.
nlohmann::ordered_json test_set_load_call(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& file,
                                          const std::filesystem::path& set_file,
                                          const CallLimits& limits = {});

// The key of a run in the list of running evaluations: runs of two sets never share one.
std::string evaluation_key(std::string_view set, std::string_view run);
// The runs of a set as {"id", "meta"}, newest first (those without an integer "started" last, by
// id from the highest); a run left "running" that `running` does not hold is made "failed".
nlohmann::ordered_json list_set_runs(const std::filesystem::path& folder, std::string_view set,
                                     const jobs::RunningJobs& running);

// tests/<set>/runs/<run> when both ids keep the rule and it is a folder.
std::optional<std::filesystem::path> run_folder(const std::filesystem::path& data_dir,
                                                std::string_view set, std::string_view run);
// "r-" and the time as seconds, '-', nanoseconds in 9 digits.
std::string new_run_id();

// The most marks a review holds.
inline constexpr std::size_t kMarksMost = 10'000;
// review.json of the marks, at `at_ms`.
nlohmann::ordered_json review_record(const std::vector<Mark>& marks, std::int64_t at_ms);

// The file both orders of a pair of runs share: the smaller id first.
std::filesystem::path versus_file(const std::filesystem::path& set_folder, std::string_view a,
                                  std::string_view b);
// The runs a and b of a raw query: the first value of each, undecoded; none unless both are run ids
// and differ.
struct RunPair {
  std::string a, b;
};
std::optional<RunPair> versus_pair(std::optional<std::string_view> query);
// The votes object with one vote set, from whatever the file held.
nlohmann::ordered_json with_vote(nlohmann::ordered_json file, const Vote& vote);
// {"votes", "a", "b", "tie"}: the file's votes and how many name each side.
nlohmann::ordered_json count_votes(const nlohmann::ordered_json& file, const RunPair& pair);

// The most of a set's items read to cut an environment.
inline constexpr std::uint64_t kSetFileMost = 256ull << 20;
// How many of n lines go to the tests: none below 20, else 8 in 100 rounded up, at most 200.
std::size_t environment_tests(std::size_t lines);
struct Split {
  std::size_t train = 0, tests = 0;
};
// The set's non-blank lines shuffled by a fixed generator and cut into folder/tests.jsonl and
// folder/train.jsonl, with folder/environment.json naming the check.
[[nodiscard]] Result<Split> write_environment(const std::filesystem::path& source,
                                              const std::filesystem::path& folder,
                                              std::string_view check);

}  // namespace tavrin::service::page::evaluation
