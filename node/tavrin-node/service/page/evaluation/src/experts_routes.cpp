// The expert measures: a model's experts (or a training run's base with its newest checkpoint)
// measured by the worker package while the request waits, the records listed newest first, read
// and deleted.
#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <string>
#include <system_error>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/evaluation/bodies.hpp"
#include "tavrin/service/page/evaluation/experts.hpp"
#include "tavrin/service/page/evaluation/routes.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"
#include "tavrin/service/page/training/run_folder.hpp"
#include "tests_state.hpp"

namespace tavrin::service::page::evaluation {

namespace {

// Measures a model's experts through a one-shot worker and keeps one JSON record per measure under
// the experts folder. A post picks the subject, claims an id, waits for the worker and then
// completes the record the worker wrote. Listing, reading and deleting work from the record files
// alone, so the folder is the only lasting store. The routes share one ExpertsState, whose set of
// claimed ids keeps measures that overlap from taking the same file names.
constexpr std::string_view kNoTrainingRun = "no such run";
constexpr std::string_view kNoBase = "this run names no base model";
constexpr std::string_view kNoCheckpoint = "this run kept no checkpoint yet";
constexpr std::string_view kNoMeasure = "no such measure";
constexpr std::string_view kUnfinished = "the measure did not finish";
// A model's name reaches the worker as an argument: bounded.
constexpr std::size_t kModelMost = 300;

struct ExpertsState {
  fs::path data;
  api::BlockingRunner blocking;
  // Measure ids in use by a measure that has not ended, so that two in one millisecond differ.
  jobs::JobSet measuring;
};

fs::path experts_folder(const fs::path& data) { return data / "experts"; }

// What is measured: a model by name, or a run's base with the run's checkpoint as adapter.
struct Subject {
  std::string model;
  // Set together with run or not at all: a plain model has neither.
  std::optional<std::string> adapter;
  std::optional<std::string> run;
};

// A non-empty run wins over a model given beside it; an empty run counts as none and falls through
// to the model. The error side already holds the finished response, so the caller only has to
// return it.
std::expected<Subject, Response> subject_of(const fs::path& data, const Asked& asked) {
  if (asked.run && !asked.run->empty()) {
    const std::string& run = *asked.run;
    const fs::path folder = training::runs_folder(data) / run;
    std::error_code ec;
    // The id rule is tested before the disk is touched with a path built from the id.
    if (!jobs::is_plain_id(run) || !fs::is_directory(folder, ec))
      return std::unexpected(error(404, kNoTrainingRun));
    const J record = jobs::read_json_file(folder / "run.json");
    const auto base = record.is_object() ? record.find("base") : record.end();
    // The first test must stay first: for a record that is no object, base is just a placeholder
    // iterator. A base beginning with "-" is refused because it becomes the worker's --model
    // value.
    if (!record.is_object() || base == record.end() || !base->is_string() ||
        base->get_ref<const std::string&>().starts_with('-'))
      return std::unexpected(error(409, kNoBase));
    auto checkpoint = training::latest_checkpoint(folder);
    if (!checkpoint) return std::unexpected(error(409, kNoCheckpoint));
    return Subject{base->get<std::string>(), std::move(*checkpoint), run};
  }
  // Trimming comes before the checks, so a name of blanks counts as empty. The limit counts bytes,
  // not characters: 101 characters of three bytes each make 303 and are refused.
  const std::string_view model = asked.model ? trim_unicode(*asked.model) : std::string_view();
  // A name that begins with "-" would reach the worker as one of its options.
  if (model.empty() || model.size() > kModelMost || model.front() == '-')
    return std::unexpected(error(400, kAskedRefused));
  return Subject{std::string(model), std::nullopt, std::nullopt};
}

// An id of its own for a measure started at `ms`: the next free millisecond when another measure
// has that one.
struct MeasureId {
  // A reference, so the set must outlive the claim. The destructor gives the id back on every way
  // out of measure; after a success the record file goes on marking the id as taken.
  jobs::JobSet& set;
  std::string id;
  std::int64_t when;
  ~MeasureId() { set.erase(id); }
};
// Returns the millisecond that was really claimed and leaves the matching id in `id`. With ms
// 1000, m-1000 in use by a running measure and m-1001.json on disk, it claims m-1002 and returns
// 1002.
std::int64_t claim_measure(jobs::JobSet& set, const fs::path& folder, std::int64_t ms,
                           std::string& id) {
  for (;; ++ms) {
    id = fmt::format("m-{}", ms);
    std::error_code ec;
    // A leftover text file blocks an id just as a record does, so a new measure does not write
    // over either.
    if (fs::exists(folder / (id + ".json"), ec) || fs::exists(folder / (id + ".txt"), ec)) continue;
    if (set.insert(id)) return ms;
  }
}

// Runs the worker to its end; the last JSON line it printed (none: null), or the start's error.
Result<J> run_measure(const fs::path& data, const fs::path& folder, std::vector<std::string> args) {
  jobs::WorkerStart start{
      data, "experts", std::move(args), folder, jobs::WorkerInput::Discard, std::nullopt};
  auto process = jobs::start_worker(start);
  if (!process) return std::unexpected(std::move(process.error()));
  // The output is read to its end before wait: a worker that filled the pipe while nobody read it
  // would block, and waiting for it first would never return.
  platform::OutputPipe output = process->take_output();
  jobs::LineReader lines(output);
  J last = nullptr;
  std::string line;
  // Only the last JSON line counts: the output is read line by line and no more of it kept.
  for (jobs::LineReader::Got got; (got = lines.next(line)) != jobs::LineReader::Got::End;) {
    if (got == jobs::LineReader::Got::Dropped) continue;
    // Lines that are not JSON leave `last` as it was, so log text after the result does no harm. A
    // later line that is JSON does replace it: {"event":"done"} followed by a line with just 3
    // ends as 3, which measure treats as unfinished.
    if (auto value = last_json_line(lossy_utf8(line))) last = std::move(*value);
  }
  output.close();
  process->wait();
  return last;
}

// Holds its thread until the worker ends. Bad input is refused before anything is created; from
// the claim on, every return releases the id through the claim's destructor.
Response measure(ExpertsState& s, std::string_view body) {
  const auto asked = json::read_body<Asked>(body, kAsked);
  if (!asked) return error(400, kAskedRefused);
  if (!device::find_worker_code()) return error(503, jobs::kNotInstalled);
  auto subject = subject_of(s.data, *asked);
  if (!subject) return std::move(subject.error());

  const fs::path folder = experts_folder(s.data);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return error(500, ec.message());
  MeasureId claim{s.measuring, {}, 0};
  // The id is written straight into the claim, so what the destructor erases is exactly what was
  // inserted.
  claim.when = claim_measure(s.measuring, folder, now_unix_ms(), claim.id);
  const fs::path record_path = folder / (claim.id + ".json");
  const fs::path text_path = folder / (claim.id + ".txt");

  // The worker gets the record's path as --out; the file is read back below once it has ended.
  std::vector<std::string> args{"--model", subject->model, "--out", record_path.string()};
  if (subject->adapter) {
    args.push_back("--adapter");
    args.push_back(*subject->adapter);
  }
  // A text of blanks only is treated as no text: no file is written and no --text is passed.
  const std::string_view text = asked->text ? trim_unicode(*asked->text) : std::string_view();
  if (!text.empty()) {
    if (auto w = write_file_atomic(text_path, first_characters(text, kMeasureTextMost)); !w)
      return error(500, w.error().message);
    args.push_back("--text");
    args.push_back(text_path.string());
  }
  auto last = run_measure(s.data, folder, std::move(args));
  // Removed whether or not the worker succeeded, since the text is needed only during the measure.
  // The result of the removal is not looked at, so it cannot turn a good measure into an error.
  fs::remove(text_path, ec);
  if (!last) {
    // The worker code was found above but may be gone by now; the page then gets the same answer
    // as from the earlier check.
    if (last.error().is(ErrorKind::Unavailable)) return error(503, jobs::kNotInstalled);
    return error(500, "the worker did not start: " + last.error().message);
  }
  // is_object has to come first, because value() throws on a JSON value that is no object. This
  // also catches the null of a worker that printed no JSON.
  if (!last->is_object() || last->value("event", J()) != "done") {
    // The worker's own explanation is preferred to the fixed sentence.
    const auto said = last->is_object() ? last->find("text") : last->end();
    if (last->is_object() && said != last->end() && said->is_string())
      return error(422, said->get_ref<const std::string&>());
    return error(422, kUnfinished);
  }

  J worker = jobs::read_json_file(record_path);
  // Kept with its keys in byte order.
  nlohmann::json record = worker.is_object() ? nlohmann::json(worker) : nlohmann::json::object();
  // The claimed time, not the time of the end, so "when" agrees with the number in the id. These
  // three keys overwrite any the worker wrote under the same names.
  record["when"] = claim.when;
  record["run"] = subject->run ? nlohmann::json(*subject->run) : nlohmann::json(nullptr);
  // Model "base-a" measured with run "r1" is labelled "base-a + r1"; without a run the label is
  // the model's name.
  record["label"] = subject->run ? subject->model + " + " + *subject->run : subject->model;
  if (auto w = write_file_atomic(record_path, record.dump()); !w)
    return error(500, w.error().message);
  // The id goes into the answer only. The stored file does not hold it; the list takes it from the
  // file name.
  J answer(record);
  answer["id"] = claim.id;
  return api::json_reply_no_store(200, answer);
}

Response list_measures(const ExpertsState& s) {
  std::vector<J> summaries;
  std::error_code ec;
  // A folder that does not exist yet sets ec at once and gives an empty list, not an error. An
  // error midway ends the walk, and the records read so far are still answered.
  for (fs::directory_iterator it(experts_folder(s.data), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = lossy_utf8(it->path().filename().string());
    if (!name.ends_with(".json")) continue;
    const J record = jobs::read_json_file(it->path());
    if (!record.is_object()) continue;
    // Drops the five characters of ".json": m-17.json is listed as m-17.
    summaries.push_back(measure_summary(name.substr(0, name.size() - 5), record));
  }
  sort_experts(summaries);
  J measures = J::array();
  for (auto& m : summaries) measures.push_back(std::move(m));
  return api::json_reply_no_store(
      200, J{{"measures", std::move(measures)}, {"work", device::find_worker_code().has_value()}});
}

// The shared gate of get and delete: the id must pass the rule before it becomes a path, and the
// path must be a regular file.
std::optional<fs::path> record_of(const ExpertsState& s, std::string_view id) {
  if (!jobs::is_plain_id(id)) return std::nullopt;
  fs::path file = experts_folder(s.data) / (std::string(id) + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

Response get_measure(const ExpertsState& s, std::string_view id) {
  const auto file = record_of(s, id);
  if (!file) return error(404, kNoMeasure);
  return api::json_reply_no_store(200, jobs::read_json_file(*file));
}

Response delete_measure(const ExpertsState& s, std::string_view id) {
  const auto file = record_of(s, id);
  if (!file) return error(404, kNoMeasure);
  std::error_code ec;
  // A file that vanished since record_of looked is no error to remove, so two deletes at once can
  // both succeed.
  fs::remove(*file, ec);
  if (ec) return error(500, ec.message());
  return jobs::no_content();
}

}  // namespace

std::optional<J> last_json_line(std::string_view text) {
  std::optional<J> last;
  // Goes forward through all lines and keeps the latest that parses, so "{}\nnot json\n" gives {}.
  // A last line without '\n' counts too: find returns npos and substr then takes the rest.
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto value = json::read_document(line, [](json::Reader& r) { return r.any(); }))
      last = std::move(*value);
  }
  return last;
}

J measure_summary(std::string id, const J& record) {
  auto get = [&](const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? J(nullptr) : *it;
  };
  return J{{"id", std::move(id)},     {"model", get("model")},   {"adapter", get("adapter")},
           {"run", get("run")},       {"label", get("label")},   {"when", get("when")},
           {"tokens", get("tokens")}, {"layers", get("layers")}, {"experts", get("experts")}};
}

void sort_experts(std::vector<J>& summaries) {
  auto when = [](const J& s) -> std::int64_t {
    const auto it = s.find("when");
    if (it == s.end() || !it->is_number_integer()) return 0;
    // An unsigned value above the signed maximum would turn negative in the conversion below;
    // 9223372036854775808 therefore counts as 0.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return 0;
    return it->get<std::int64_t>();
  };
  // The strict > leaves equal times as equals, which stable_sort needs in order to keep their
  // order.
  std::stable_sort(summaries.begin(), summaries.end(),
                   [&](const J& x, const J& y) { return when(x) > when(y); });
}

api::Router experts_routes(EvaluationHandles handles) {
  auto state = std::make_shared<ExpertsState>();
  state->data = std::move(handles.data);
  state->blocking = std::move(handles.blocking);
  // Refers into the state, so it must be taken after the handles were moved in. Each handler
  // captures the shared pointer, which keeps the state alive after this function returns.
  const auto& blocking = state->blocking;
  api::Router router;
  router.route(http::verb::get, "/training/v1/experts",
               page_route(blocking, [state](const Request&) { return list_measures(*state); }));
  router.route(http::verb::post, "/training/v1/experts",
               page_route(blocking,
                          [state](const Request& r) { return measure(*state, r.message.body()); }));
  router.route(http::verb::get, "/training/v1/experts/{id}",
               page_route(blocking, [state](const Request& r) {
                 return get_measure(*state, param(r, "id"));
               }));
  router.route(http::verb::delete_, "/training/v1/experts/{id}",
               page_route(blocking, [state](const Request& r) {
                 return delete_measure(*state, param(r, "id"));
               }));
  return router;
}

}  // namespace tavrin::service::page::evaluation
