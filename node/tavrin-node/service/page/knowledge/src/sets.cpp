// The knowledge sets' folders: the list with its settling, the making of a set and its build, the
// search, and the wrong answers.
#include "tavrin/service/page/knowledge/sets.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "tavrin/common/files.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/jobs/worker_calls.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"
#include "tavrin/service/page/knowledge/query.hpp"

namespace tavrin::service::page::knowledge {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The most of wrong.jsonl that is read to list it: 1000 lines of the longest answers, every
// character escaped, stay well below it.
constexpr std::uint64_t kWrongFileMost = 128ull << 20;

fs::path wrong_file(const fs::path& set) { return set / "wrong.jsonl"; }

bool state_is(const Json& meta, std::string_view state) {
  if (!meta.is_object()) return false;
  const auto it = meta.find("state");
  return it != meta.end() && it->is_string() && it->get_ref<const std::string&>() == state;
}

// A record left "reading" by a node that stopped during its build: no reader of this process will
// ever settle it. Checked against the builds first, then read again under the record's lock: a
// build's reader settles the record before it leaves the builds, so a set found missing there is
// read in its final state.
Json settled(const fs::path& set, std::string_view id, const Builds& builds, Json meta) {
  if (!state_is(meta, "reading") || builds.contains(id)) return meta;
  const auto lock = jobs::job_lock(set / "meta.json");
  std::lock_guard hold(*lock);
  meta = jobs::read_meta_json(set);
  if (!state_is(meta, "reading")) return meta;
  meta["state"] = "failed";
  meta["why"] = kCutOff;
  jobs::write_meta_json(set, meta);
  return meta;
}

void mark_failed(const fs::path& set, const std::string& why) {
  Json meta = jobs::read_meta_json(set);
  if (!meta.is_object()) return;
  meta["state"] = "failed";
  meta["why"] = why;
  jobs::write_meta_json(set, meta);
}

// Lines as the wrong-answer list counts them: each "\n" ends one, and a last line without one
// counts too. The file is read through a small buffer, whatever its size.
struct Lines {
  std::uint64_t count = 0;
  bool open = false;  // the last line has no "\n"
};
Lines count_lines(const fs::path& file) {
  auto f = platform::File::open(file, platform::FileAccess::Read);
  if (!f) return {};
  std::array<std::uint8_t, 65536> buffer{};
  std::uint64_t lines = 0;
  bool open_line = false;
  for (;;) {
    auto got = f->read_full(buffer);
    if (!got || *got == 0) break;
    const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(*got);
    lines += static_cast<std::uint64_t>(std::count(buffer.begin(), end, '\n'));
    open_line = *(end - 1) != '\n';
    if (*got < buffer.size()) break;
  }
  return {lines + (open_line ? 1 : 0), open_line};
}

std::optional<Json> one_value(std::string_view text) {
  auto value = json::read_document(text, [](json::Reader& r) { return r.any(); });
  if (!value) return std::nullopt;
  return Json(std::move(*value));
}

}  // namespace

fs::path knowledge_folder(const fs::path& data_dir) { return data_dir / "knowledge"; }

std::string clean_set_name(std::string_view name) { return jobs::clean_name(name, kNameMost); }

Json list_sets(const fs::path& data_dir, const Builds& builds) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(knowledge_folder(data_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_knowledge_id(name)) ids.push_back(std::move(name));
  }
  std::ranges::sort(ids, std::greater<>());
  Json sets = Json::array();
  for (const auto& id : ids) {
    const fs::path set = knowledge_folder(data_dir) / id;
    Json entry;
    entry["id"] = id;
    entry["meta"] = settled(set, id, builds, jobs::read_meta_json(set));
    sets.push_back(std::move(entry));
  }
  return sets;
}

jobs::ReaderRow build_reader(fs::path set) {
  jobs::ReaderRow row;
  row.begin = [set = std::move(set)](Json& state) {
    state = jobs::read_meta_json(set);
    return true;
  };
  row.on_line = [](Json& s, const jobs::WorkerLine& l) {
    if (l.event == "read") {
      jobs::copy_members(s, l.value, {"done", "of"});
    } else if (l.event == "built") {
      s["state"] = "ready";
      s["summary"] = l.value;
    } else {
      return jobs::failed_line(s, l, false);
    }
    return true;
  };
  row.at_end = jobs::fail_if_left_in("reading", false);
  return row;
}

Result<std::string> create_set(const fs::path& data_dir, std::shared_ptr<Builds> builds,
                               const Create& given) {
  Create asked = given;
  const std::string name = clean_set_name(asked.name);
  if (name.empty()) return fail(ErrorKind::Invalid, std::string(kNameTheSet));
  std::error_code ec;
  const auto folder = jobs::given_path(asked.folder);
  if (!folder || !fs::is_directory(*folder, ec))
    return fail(ErrorKind::Invalid, std::string(kNoFolder));
  asked.folder = folder->string();
  if (!device::find_worker_code())
    return fail(ErrorKind::Unavailable, std::string(jobs::kNotInstalled));

  // One reading of the clock gives the id and the start; a clock before 1970 counts as 0.
  static std::atomic<std::uint64_t> counter{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t ns = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  const std::string id =
      fmt::format("kn-{}-{:09}-{}", ns / 1'000'000'000, ns % 1'000'000'000, counter.fetch_add(1));
  const fs::path set = knowledge_folder(data_dir) / id;

  // Entered before the record exists, so that no list ever meets a record of this build while the
  // build is not known to be followed.
  builds->insert(id);
  fs::create_directories(set, ec);
  if (ec) {
    builds->erase(id);
    return fail_os(ec.message(), ec.value());
  }
  Json meta;
  meta["done"] = 0;
  meta["folder"] = asked.folder;
  meta["name"] = name;
  meta["of"] = 0;
  meta["started"] = ns / 1'000'000;
  meta["state"] = "reading";
  jobs::write_meta_json(set, meta);

  const auto refuse_start = [&](const std::string& text) {
    const std::string why = "the worker did not start: " + text;
    mark_failed(set, why);
    builds->erase(id);
    return fail(why);
  };
  auto child = jobs::start_worker({data_dir,
                                   "knowledge",
                                   {"build", asked.folder, (set / "index").string()},
                                   set,
                                   jobs::WorkerInput::Discard,
                                   std::nullopt});
  if (!child) return refuse_start(child.error().message);
  jobs::StartedJob job{.process = std::move(*child),
                       .row = build_reader(set),
                       .state_file = set / "meta.json",
                       .write_state = false,
                       .at_end = [builds, id] { builds->erase(id); }};
  if (auto started = jobs::start_job(std::move(job)); !started)
    return refuse_start(started.error().message);
  return id;
}

Result<jobs::WorkerOutput> knowledge_search_call(const fs::path& data_dir, const fs::path& index,
                                                 std::string_view question, std::uint64_t k,
                                                 std::optional<std::chrono::milliseconds> limit,
                                                 std::chrono::milliseconds poll) {
  // The question comes after "--": one that begins with "-" is still the question, no option.
  return jobs::call_output(
      {.data_dir = data_dir,
       .module = "knowledge",
       .args = {"search", index.string(), "--k", std::to_string(k), "--", std::string(question)},
       .limit = limit,
       .poll = poll});
}

Searched search_set(const fs::path& data_dir, std::string_view id, std::string_view question,
                    std::uint64_t k, std::optional<std::chrono::milliseconds> limit) {
  std::error_code ec;
  const fs::path index = knowledge_folder(data_dir) / std::string(id) / "index";
  if (!is_knowledge_id(id) || !fs::is_directory(index, ec))
    return {SearchEnd::NotHere, nullptr, std::string(kNotSearchable)};
  if (!device::find_worker_code())
    return {SearchEnd::NoPackage, nullptr, std::string(jobs::kNotInstalled)};
  auto ran =
      knowledge_search_call(data_dir, index, question, std::clamp<std::uint64_t>(k, 1, 20), limit);
  if (!ran) {
    if (ran.error().kind == ErrorKind::TimedOut)
      return {SearchEnd::TimedOut, nullptr, ran.error().message};
    return {SearchEnd::NotRun, nullptr, ran.error().message};
  }
  auto answer = jobs::whole_output_answer(*ran);
  if (!answer) return {SearchEnd::NotAnswered, nullptr, "the search did not answer"};
  if (answer->is_object()) {
    if (const auto event = answer->find("event"); event != answer->end() && *event == "found") {
      const auto hits = answer->find("hits");
      return {SearchEnd::Found, hits == answer->end() ? Json(nullptr) : *hits, {}};
    }
    if (const auto text = answer->find("text"); text != answer->end() && text->is_string())
      return {SearchEnd::Refused, nullptr, text->get<std::string>()};
  }
  return {SearchEnd::Refused, nullptr, "the search did not answer"};
}

std::optional<std::vector<Json>> search_for_node(const fs::path& data_dir, std::string_view set,
                                                 std::string_view question,
                                                 std::chrono::milliseconds limit) {
  const Searched searched = search_set(data_dir, set, question, kNodeSearchHits, limit);
  if (searched.end == SearchEnd::NotHere) return std::nullopt;
  std::vector<Json> hits;
  if (searched.end == SearchEnd::Found && searched.hits.is_array())
    for (const auto& hit : searched.hits) hits.push_back(hit);
  return hits;
}

std::optional<fs::path> set_with_record(const fs::path& data_dir, std::string_view id) {
  if (!is_knowledge_id(id)) return std::nullopt;
  fs::path set = knowledge_folder(data_dir) / std::string(id);
  if (jobs::read_meta_json(set).is_null()) return std::nullopt;
  return set;
}

Result<std::uint64_t> add_wrong_answer(const fs::path& set, const Wrong& wrong,
                                       std::int64_t now_ms) {
  Json line;
  line["answer"] = first_characters(trim_unicode(wrong.answer), kAnswerMost);
  line["question"] = first_characters(trim_unicode(wrong.question), kQuestionMost);
  Json sources = Json::array();
  for (std::size_t i = 0; i < wrong.sources.size() && i < kSourcesMost; ++i)
    sources.push_back(first_characters(wrong.sources[i], kSourceMost));
  line["sources"] = std::move(sources);
  line["when"] = now_ms;

  const fs::path file = wrong_file(set);
  const auto lock = jobs::job_lock(file);
  std::lock_guard hold(*lock);
  const auto [kept, open] = count_lines(file);
  if (kept >= kWrongMost) return fail(ErrorKind::Precondition, std::string(kThousandKept));
  auto f = platform::File::open(file, platform::FileAccess::Write,
                                platform::FileCreation::CreateIfMissing);
  if (!f) return fail(f.error().message);
  auto size = f->size();
  if (!size) return fail(size.error().message);
  if (auto at = f->seek(*size); !at) return fail(at.error().message);
  // A last line left without its end (written by hand) is ended first, so that both still read.
  const std::string text = (open ? "\n" : "") + line.dump() + "\n";
  if (auto wrote = f->write_all(as_bytes(text)); !wrote) {
    // A line cut short by a full disk would join the next one: the file goes back to its length.
    (void)f->set_length(*size);
    return fail(wrote.error().message);
  }
  return kept + 1;
}

Json list_wrong_answers(const fs::path& set) {
  Json out = Json::array();
  auto text = read_text_file(wrong_file(set), kWrongFileMost);
  if (!text) return out;
  std::string_view rest = *text;
  std::vector<Json> lines;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto value = one_value(line)) lines.push_back(std::move(*value));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out.push_back(std::move(*it));
  return out;
}

}  // namespace tavrin::service::page::knowledge
