// The test sets' rules and files.
#include "tavrin/service/page/evaluation/test_sets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "tavrin/common/files.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/jobs/worker_calls.hpp"
#include "tavrin/service/page/projects/project.hpp"

namespace tavrin::service::page::evaluation {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

// Plain ranges over the code point, so no locale plays a part and letters such as é or ў do not
// count.
bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The refusal text kNoCheck in the routes spells out these same six words, so the two change
// together.
constexpr std::array<std::string_view, 6> kChecks{"exact",  "contains", "choice",
                                                  "number", "pattern",  "judge"};

}  // namespace

// False for null, for a value that is not an object, and for a missing or non-text member, so
// callers can pass what read_json_file gave them without looking first.
bool text_is(const J& value, const char* key, std::string_view want) {
  if (!value.is_object()) return false;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// Holds for set ids and run ids alike, and both become folder names. Without dots, slashes or
// capitals, an id is one plain path component and cannot differ from another by case alone.
bool is_set_id(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string display_name(std::string_view name) { return jobs::clean_name(name, 80); }

// Lowercases ASCII letters, keeps digits and turns each run of other characters into one dash,
// with none at the start or end: "My Set (v2)" gives my-set-v2. The result is either empty, which
// the caller must refuse, or passes is_set_id.
std::string slugify_name(std::string_view name) {
  std::string id;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    // The index moves by the bytes of a whole character, so a multi-byte letter counts as one
    // separator.
    i += utf8_scalar_at(name, i, cp);
    // An apostrophe joins the word it stands in: O'Brien is obrien.
    if (cp == U'\'' || cp == U'\u02BB' || cp == U'\u02BC' || cp == U'\u2018' || cp == U'\u2019')
      continue;
    if (is_ascii_alnum(cp)) {
      id += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    } else if (!id.empty() && id.back() != '-') {
      id += '-';
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  // The cut can fall just after a dash, so the trim is repeated: 39 letters, a space and another
  // word are cut to 40 characters ending in a dash, and end as 39. Cutting by bytes splits
  // nothing, as the id is ASCII by now.
  if (id.size() > 40) id.resize(40);
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id;
}

bool is_kind(std::string_view kind) {
  return std::find(projects::kProjectKinds.begin(), projects::kProjectKinds.end(), kind) !=
         projects::kProjectKinds.end();
}
bool is_check(std::string_view check) {
  return std::find(kChecks.begin(), kChecks.end(), check) != kChecks.end();
}
// The judge asks the model itself, so it cannot serve as a training reward; the other five can.
bool is_reward_check(std::string_view check) { return is_check(check) && check != "judge"; }

// Each id becomes a folder name under the tests folder and must pass is_set_id, or run_folder and
// make_environment would refuse the set. The item count is what fetch_ready shows as the total
// until the worker reports.
const std::array<ReadySet, 5> kReadyCatalogue{{
    {"mmlu", "MMLU", "en", "MIT", "https://huggingface.co/datasets/cais/mmlu", "choice", 14042},
    {"mmlu-lite-uz", "MMLU-Lite-Uz", "uz", "Apache-2.0",
     "https://huggingface.co/datasets/CohereLabs/Global-MMLU-Lite", "choice", 400},
    {"uzlib", "UzLiB", "uz", "MIT", "https://huggingface.co/datasets/tahrirchi/uzlib", "choice",
     1861},
    {"tumlu-uz", "TUMLU \xC2\xB7 o\xCA\xBBzbekcha", "uz", "CC-BY-4.0",
     "https://huggingface.co/datasets/jafarisbarov/TUMLU", "choice", 700},
    {"gsm8k", "GSM8K", "en", "MIT", "https://huggingface.co/datasets/openai/gsm8k", "number", 1319},
}};

// Matches the id exactly, and the pointer leads into the static catalogue, so it stays valid and
// must not be freed.
const ReadySet* find_ready_set(std::string_view id) {
  for (const auto& set : kReadyCatalogue)
    if (set.id == id) return &set;
  return nullptr;
}

// Whether the set is here is judged by set.jsonl, not meta.json: a failed fetch keeps its
// meta.json but loses its items, and so shows as not here.
J ready_set_entry(const fs::path& data_dir, const ReadySet& set) {
  return J{{"id", set.id},
           {"name", set.name},
           {"items", set.items},
           {"language", set.language},
           {"licence", set.licence},
           {"source", set.source},
           {"check", set.check},
           {"here", jobs::is_file(tests_folder(data_dir) / set.id / "set.jsonl")}};
}

fs::path tests_folder(const fs::path& data_dir) { return data_dir / "tests"; }

// Returns the set's record, first correcting one that says "fetching" while no fetch of that id is
// alive, as after a restart of the agent. Records in another state, made sets without a state and
// a null for no record come back as read.
J settle_fetch(const fs::path& folder, std::string_view id, const jobs::JobSet& fetching) {
  const fs::path meta_path = folder / "meta.json";
  J meta = jobs::read_json_file(meta_path);
  // This first read takes no lock, which keeps the common case cheap; the lock is taken only when
  // the record looks cut off.
  if (!text_is(meta, "state", "fetching") || fetching.contains(id)) return meta;
  // The fetch's reader writes its last word under the record's lock and only then leaves the set
  // of fetches: read again under the lock, a fetch that ended since the first read is not taken
  // for one cut off (which would throw its set away).
  const auto lock = jobs::job_lock(meta_path);
  std::lock_guard hold(*lock);
  meta = jobs::read_json_file(meta_path);
  if (!text_is(meta, "state", "fetching") || fetching.contains(id)) return meta;
  meta["state"] = "failed";
  meta["why"] = "the agent stopped while this was being fetched: fetch it again";
  std::error_code ec;
  // The items go before the record is written. If that write fails, the file still says "fetching"
  // and the next call settles it again, while this caller gets the failed record either way.
  fs::remove(folder / "set.jsonl", ec);
  (void)jobs::write_json_atomic(meta_path, meta);
  return meta;
}

// Ids that pass is_set_id hold no slash, so the key cannot be read two ways: a-b/c and a/b-c stay
// apart. The running jobs must be entered under this same key for list_set_runs to find them.
std::string evaluation_key(std::string_view set, std::string_view run) {
  return fmt::format("{}/{}", set, run);
}

// Gives the set's runs newest first, marking as failed those recorded as running that no live job
// stands behind. A set without a runs folder gives an empty array.
J list_set_runs(const fs::path& folder, std::string_view set, const jobs::RunningJobs& running) {
  struct Entry {
    std::string id;
    J meta;
    // Empty when the record has no whole-number start that fits in 64 signed bits; such runs sort
    // last.
    std::optional<std::int64_t> started;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder / "runs", ec), end; !ec && it != end; it.increment(ec)) {
    std::string id = it->path().filename().string();
    if (!is_set_id(id)) continue;
    const fs::path meta_path = it->path() / "meta.json";
    // The run's reader writes the same file; the repair waits for its write, so that the later
    // word is the reader's.
    const auto lock = jobs::job_lock(meta_path);
    // The lock is held from the read to the write, one run at a time, so the reader cannot write
    // in between and have its word overwritten.
    std::lock_guard hold(*lock);
    J meta = jobs::read_json_file(meta_path);
    if (meta.is_null()) continue;
    if (text_is(meta, "state", "running") && !running.contains(evaluation_key(set, id))) {
      meta["state"] = "failed";
      meta["why"] = "the agent stopped while this run was going";
      // An end already recorded is kept; otherwise the time of this repair stands in, as the
      // moment the agent stopped is not known.
      if (!meta.contains("ended") || !meta["ended"].is_number_integer())
        meta["ended"] = now_unix_ms();
      (void)jobs::write_json_atomic(meta_path, meta);
    }
    // The JSON library keeps non-negative integers as unsigned. One above INT64_MAX would turn
    // negative when converted and sort wrongly, so it is treated as no start at all.
    std::optional<std::int64_t> started;
    if (meta.is_object())
      if (auto s = meta.find("started");
          s != meta.end() && s->is_number_integer() &&
          (s->is_number_unsigned() ? s->get<std::uint64_t>() <= INT64_MAX : true))
        started = s->get<std::int64_t>();
    entries.push_back({std::move(id), std::move(meta), started});
  }
  // Runs with a start come first, later starts before earlier ones, and equal starts by the larger
  // id. Starts of a 5, b 5, c 9 and d none give c, b, a, d.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    if (x.started.has_value() != y.started.has_value()) return x.started.has_value();
    if (x.started && *x.started != *y.started) return *x.started > *y.started;
    return x.id > y.id;
  });
  J runs = J::array();
  for (auto& e : entries) runs.push_back(J{{"id", std::move(e.id)}, {"meta", std::move(e.meta)}});
  return runs;
}

// Both ids are checked before they are joined into a path. A folder that is missing or cannot be
// looked at gives nullopt, the same as a bad id, so callers have one case to refuse.
std::optional<fs::path> run_folder(const fs::path& data_dir, std::string_view set,
                                   std::string_view run) {
  if (!is_set_id(set) || !is_set_id(run)) return std::nullopt;
  fs::path folder = tests_folder(data_dir) / set / "runs" / run;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

std::string new_run_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count, so a fixed id is returned instead.
  if (since.count() < 0) return "r-0-000000000";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // The nanoseconds are padded to nine digits so that ids from one second sort as text in the
  // order of time, which the tie-break in list_set_runs relies on. 1700000000 s and 123 ns give
  // r-1700000000-000000123, 22 characters that pass is_set_id.
  return fmt::format("r-{}-{:09}", secs.count(), nanos.count());
}

// Turns a person's marks into the stored record. Two right of three give right 2, wrong 1 and a
// score of about 0.667.
J review_record(const std::vector<Mark>& marks, std::int64_t at_ms) {
  J stored = J::array();
  std::size_t right = 0;
  for (const Mark& m : marks) {
    // Stays null for a mark that is right, even if a correction was sent with it, and for a
    // correction that is blank.
    J correct = nullptr;
    const std::string_view trimmed = trim_unicode(m.correct);
    if (!m.right && !trimmed.empty()) {
      // The first 2,000 characters, never a sequence cut in two.
      std::size_t end = 0;
      // Counts characters, not bytes: 2,000 letters of two bytes each keep all 4,000 bytes.
      for (std::size_t count = 0; end < trimmed.size() && count < 2000; ++count) {
        char32_t cp = 0;
        end += utf8_scalar_at(trimmed, end, cp);
      }
      correct = std::string(trimmed.substr(0, end));
    }
    if (m.right) ++right;
    stored.push_back(J{{"n", m.n}, {"right", m.right}, {"correct", std::move(correct)}});
  }
  const std::size_t n = marks.size();
  // With no marks the score is 0.0, which avoids dividing by zero.
  return J{{"at", at_ms},
           {"marks", std::move(stored)},
           {"right", right},
           {"wrong", n - right},
           {"score", n ? static_cast<double>(right) / static_cast<double>(n) : 0.0}};
}

fs::path versus_file(const fs::path& set_folder, std::string_view a, std::string_view b) {
  // The ids are put in order first, so comparing a with b and b with a leads to one file. Only the
  // local views are swapped.
  if (b < a) std::swap(a, b);
  return set_folder / "versus" / fmt::format("{}--{}.json", a, b);
}

// Both ids must be valid and differ, as a run is not compared with itself. Their order from the
// query is kept, and count_votes reports a and b in that order though the file is shared.
std::optional<RunPair> versus_pair(std::optional<std::string_view> query) {
  if (!query) return std::nullopt;
  const auto a = jobs::query_value(query, "a");
  const auto b = jobs::query_value(query, "b");
  if (!a || !b || !is_set_id(*a) || !is_set_id(*b) || *a == *b) return std::nullopt;
  return RunPair{std::string(*a), std::string(*b)};
}

// Returns the changed record and leaves the writing to the caller. A file that is null or not an
// object starts afresh, and votes of the wrong type are replaced by an empty object.
J with_vote(J file, const Vote& vote) {
  if (!file.is_object()) file = J{{"votes", J::object()}};
  if (!file.contains("votes") || !file["votes"].is_object()) file["votes"] = J::object();
  // Keyed by the item number as text, so a second vote on an item replaces the first.
  file["votes"][std::to_string(vote.n)] = vote.better;
  return file;
}

// Counts by the run id stored in each vote, not by a side: votes a, tie, a give a 2, b 0, tie 1. A
// vote that is not text or names something else adds to no count but is still returned among the
// votes.
J count_votes(const J& file, const RunPair& pair) {
  J votes = J::object();
  if (file.is_object())
    if (auto v = file.find("votes"); v != file.end() && v->is_object()) votes = *v;
  std::size_t a = 0, b = 0, tie = 0;
  for (const auto& [n, better] : votes.items()) {
    if (!better.is_string()) continue;
    const auto& text = better.get_ref<const std::string&>();
    if (text == pair.a) ++a;
    if (text == pair.b) ++b;
    if (text == "tie") ++tie;
  }
  return J{{"votes", std::move(votes)}, {"a", a}, {"b", b}, {"tie", tie}};
}

std::size_t environment_tests(std::size_t lines) {
  if (lines < 20) return 0;
  // Eight percent rounded up, at most 200: 20 lines give 2, 100 give 8, 101 give 9, and from 2,500
  // lines on it stays at 200. Under 20 lines none are held back, and the whole set goes to
  // training.
  return std::min<std::size_t>(200, (lines * 8 + 99) / 100);
}

// Shuffles the set's lines and cuts them into tests and training lines. The input is read and
// checked before the folder is made, so a set that cannot be read leaves nothing behind.
Result<Split> write_environment(const fs::path& source, const fs::path& folder,
                                std::string_view check) {
  auto text = read_text_file(source, kSetFileMost);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!is_valid_utf8(*text)) return fail(ErrorKind::Invalid, "the test set's items are not UTF-8");
  // These views point into text, which must stay alive and unchanged until both outputs are built.
  std::vector<std::string_view> lines;
  for (std::string_view rest = *text; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Blank lines are dropped so that they do not count as items; a kept line is stored with its
    // own spaces.
    if (!trim_unicode(line).empty()) lines.push_back(line);
  }
  // One fixed generator for every call, so that a set always gives the same split.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  // Swaps each place, from the last down, with one at or before it. The split depends on the seed,
  // the three shifts and the order of lines in the file; changing one of them moves items between
  // training and tests for sets already cut.
  for (std::size_t k = lines.size(); k >= 2; --k) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::swap(lines[k - 1], lines[x % k]);
  }
  // The first lines after the shuffle become the tests: 100 lines give 8 tests and 92 for
  // training, and no line is in both.
  const std::size_t tests = environment_tests(lines.size());
  std::string tests_text, train_text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string& out = i < tests ? tests_text : train_text;
    out.append(lines[i]);
    out += '\n';
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail_os(ec.message(), ec.value());
  if (auto w = write_file_atomic(folder / "tests.jsonl", tests_text); !w)
    return std::unexpected(std::move(w.error()));
  if (auto w = write_file_atomic(folder / "train.jsonl", train_text); !w)
    return std::unexpected(std::move(w.error()));
  // Written last, so in a folder cut for the first time its presence means both line files are
  // there.
  if (auto w = write_file_atomic(folder / "environment.json", J{{"check", check}}.dump()); !w)
    return std::unexpected(std::move(w.error()));
  return Split{lines.size() - tests, tests};
}

// Waits for the worker within the given limits. A call without an answer becomes null, so the
// caller has to check for an object before looking for the event.
J test_set_load_call(const fs::path& data_dir, const fs::path& file, const fs::path& set_file,
                     const CallLimits& limits) {
  auto answer = jobs::call_answer({.data_dir = data_dir,
                                   .module = "evaluate",
                                   .args = {"load", file.string(), set_file.string()},
                                   .limit = limits.load,
                                   .poll = limits.poll},
                                  jobs::whole_output_answer);
  return answer ? std::move(*answer) : J(nullptr);
}

// Follows a ready set's fetch: progress lines move done and of, the fetched line makes the state
// "ready", and other events go to failed_line.
jobs::ReaderRow fetch_reader(fs::path folder) {
  jobs::ReaderRow row;
  row.on_line = [](J& s, const jobs::WorkerLine& l) {
    if (l.event == "fetching") {
      jobs::copy_members(s, l.value, {"done", "of"});
    } else if (l.event == "fetched") {
      s["state"] = "ready";
      // Replaces the 0 that fetch_ready wrote with the worker's count.
      jobs::copy_members(s, l.value, {"items"});
    } else {
      return jobs::failed_line(s, l, false);
    }
    return true;
  };
  // The folder is captured by value because the row is used long after the call that built it.
  row.at_end = [folder = std::move(folder)](J& s, std::int64_t now) {
    const bool write = jobs::failed_while(s, "fetching", now, false);
    // Tested after failed_while, so it covers both a failure the worker reported and a fetch that
    // ended while still "fetching". With the items removed, fetch_ready accepts the set again.
    if (jobs::state_is(s, "failed")) {
      std::error_code ec;
      fs::remove(folder / "set.jsonl", ec);
    }
    return write;
  };
  return row;
}

// Follows one evaluation run, from its started line through its items to the done line.
jobs::ReaderRow test_run_reader() {
  jobs::ReaderRow row;
  row.takeover = true;
  row.on_line = [](J& s, const jobs::WorkerLine& l) {
    if (l.event == "started") {
      // The worker calls the total items; the record keeps it as of, the name the fetches use too,
      // so done and of read alike for both.
      s["of"] = jobs::line_member(l.value, "items");
    } else if (l.event == "item") {
      jobs::copy_members(s, l.value, {"done", "right", "model"});
    } else if (l.event == "done") {
      jobs::copy_members(s, l.value, {"model"});
      // The whole closing line without its event is kept as the result, so members the worker adds
      // to it are stored with no change here.
      s["result"] = jobs::without_event(l.value);
      jobs::settle_closed(s, "done", l.now);
    } else {
      return jobs::failed_line(s, l, true);
    }
    return true;
  };
  // Covers a worker that ends without a closing line while the agent lives; list_set_runs covers
  // the agent itself having stopped.
  row.at_end = jobs::fail_if_left_in("running", false);
  return row;
}

}  // namespace tavrin::service::page::evaluation
