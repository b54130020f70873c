#pragma once
// The knowledge sets of this device, each a folder knowledge/<id> of the data folder: its record
// meta.json, the worker's search index in index/, and the wrong answers people marked, one a line,
// in wrong.jsonl. A set is made from a folder of documents by a build worker whose reader keeps the
// record; it can be searched once the worker has made its index folder, whatever its state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"
#include "tavrin/service/page/jobs/worker_calls.hpp"
#include "tavrin/service/page/knowledge/bodies.hpp"

namespace tavrin::service::page::knowledge {

inline constexpr std::string_view kNoSet = "no such knowledge set";
inline constexpr std::string_view kNotSearchable = "no such knowledge set, or it is not read yet";
inline constexpr std::string_view kNameTheSet = "name the knowledge set";
inline constexpr std::string_view kNoFolder = "the documents' folder is not on this computer";
inline constexpr std::string_view kCutOff =
    "the agent stopped while this was being read: make the set again";
inline constexpr std::string_view kThousandKept = "a thousand wrong answers are kept already";

inline constexpr std::size_t kNameMost = 80;
inline constexpr std::size_t kQuestionMost = 4000;
inline constexpr std::size_t kAnswerMost = 8000;
inline constexpr std::size_t kSourcesMost = 10;
inline constexpr std::size_t kSourceMost = 300;
inline constexpr std::uint64_t kWrongMost = 1000;

// <data>/knowledge
std::filesystem::path knowledge_folder(const std::filesystem::path& data_dir);

// The name as a set keeps it: white space trimmed off both ends, every control character dropped,
// the first 80 characters of the rest.
std::string clean_set_name(std::string_view name);

// The sets whose builds this node process follows: a set left "reading" by a node that stopped
// has none, and is settled as failed when it is next read.
using Builds = jobs::JobSet;

// The reader of a set's build: the record read from the set's folder first, then the progress of
// the reading, "built" (the set ready with the build's summary), a failure; a build that ends while
// "reading" failed.
jobs::ReaderRow build_reader(std::filesystem::path set);

// The entries of the knowledge folder that have the id form, newest first (descending byte order),
// each {"id", "meta"}: its meta.json, null when it does not read. A set left "reading" with no
// build of this process behind it is settled first: "failed", `kCutOff`, written back.
nlohmann::ordered_json list_sets(const std::filesystem::path& data_dir, const Builds& builds);

// Makes a set and starts its build: the id ("kn-", the clock's seconds, "-", its nanoseconds in
// nine digits, "-", this process's counter), the folder, meta.json in state "reading", the worker
// "build" <folder> <index> and its reader, which takes the set out of `builds` once it has
// settled the record. A worker that does not start leaves the set failed with the start's words.
// Refusals: Invalid (`kNameTheSet`, `kNoFolder`), Unavailable (no worker package), Io or Failed
// (the folder, the start).
Result<std::string> create_set(const std::filesystem::path& data_dir,
                               std::shared_ptr<Builds> builds, const Create& asked);

// A knowledge set searched: "tavrin_train.knowledge" "search" <index> "--k" <k> "--" <question>,
// the question one argument as it is. The output unread; the error is the start's failure, or
// ErrorKind::TimedOut for a worker still running past `limit` (killed then). Without a limit the
// call waits for the worker however long it runs.
Result<jobs::WorkerOutput> knowledge_search_call(
    const std::filesystem::path& data_dir, const std::filesystem::path& index,
    std::string_view question, std::uint64_t k,
    std::optional<std::chrono::milliseconds> limit = std::nullopt,
    std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// How a search ended.
enum class SearchEnd {
  Found,        // `hits` is the answer's "hits" as it came (null when it had none)
  NotHere,      // a bad id, or no index folder yet
  NoPackage,    // the worker package is not on this computer
  NotRun,       // the worker did not start; `message` is the system's text
  NotAnswered,  // its output was not one JSON value
  Refused,      // it answered something other than "found"; `message` says what
  TimedOut,     // it ran past the limit and was stopped
};
struct Searched {
  SearchEnd end = SearchEnd::NotAnswered;
  nlohmann::ordered_json hits;
  std::string message;
};
// Searches a set: "tavrin_train.knowledge" "search" <index> <question> "--k" <k>, k held to 1..20,
// the question as it is. Blocks for the worker's whole life; without a limit it waits for it
// however long it runs.
Searched search_set(const std::filesystem::path& data_dir, std::string_view id,
                    std::string_view question, std::uint64_t k,
                    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The node's own search of a set, for the chat routes, which wait on it: 5 hits at most, within
// `limit` (past it the worker is stopped and there are no hits). None when the set is not here (a
// bad id, no index folder), so that the chat refuses; no hits for every other failure.
inline constexpr std::uint64_t kNodeSearchHits = 5;
inline constexpr std::chrono::milliseconds kNodeSearchMost{60'000};
std::optional<std::vector<nlohmann::ordered_json>> search_for_node(
    const std::filesystem::path& data_dir, std::string_view set, std::string_view question,
    std::chrono::milliseconds limit = kNodeSearchMost);

// The set's folder when the id has the id form and meta.json reads; none otherwise.
std::optional<std::filesystem::path> set_with_record(const std::filesystem::path& data_dir,
                                                     std::string_view id);

// Adds one wrong answer to the set's wrong.jsonl: the question and answer trimmed and cut to 4000
// and 8000 characters, the first 10 sources cut to 300, the time `now_ms`, in one write. The file
// is read, counted and appended to under a lock of its own, so that answers posted at once are all
// kept and no more than 1000 lines are. The number of lines then; Precondition when 1000 are kept
// already, Failed with the system's text when the file cannot be written.
Result<std::uint64_t> add_wrong_answer(const std::filesystem::path& set, const Wrong& wrong,
                                       std::int64_t now_ms);
// The lines of wrong.jsonl that read as JSON, newest first.
nlohmann::ordered_json list_wrong_answers(const std::filesystem::path& set);

}  // namespace tavrin::service::page::knowledge
