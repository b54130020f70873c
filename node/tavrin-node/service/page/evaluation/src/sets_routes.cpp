// The test sets listed, made from a file on this computer, fetched from the ready catalogue, and
// cut into a training environment.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <string>
#include <system_error>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/evaluation/bodies.hpp"
#include "tavrin/service/page/evaluation/test_sets.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/jobs/worker_calls.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"
#include "tests_state.hpp"

namespace tavrin::service::page::evaluation {

namespace {

constexpr std::string_view kNameIt = "name the test set, with letters or digits";
constexpr std::string_view kNoKind = "no such kind of model";
constexpr std::string_view kNoCheck =
    "an answer is checked as exact, contains, choice, number, pattern or judge";
constexpr std::string_view kNoFile = "the test set's file is not on this computer";
constexpr std::string_view kHereAlready = "a test set of this name is here already";
constexpr std::string_view kNotRead = "the test set was not read";
constexpr std::string_view kNoReadySet = "no such ready set";
constexpr std::string_view kFetchedOrFetching = "this set is here already, or being fetched";
constexpr std::string_view kNoSetToCut = "no such test set, or it is still being fetched";
constexpr std::string_view kNotTheJudge =
    "a reward needs a check that does not ask the model itself: not the judge";

// What a making or a fetch made of a set's folder, taken back whole and no more: a folder that
// was there before keeps everything but the files this request wrote into it.
struct MadeFolder {
  fs::path path;
  // True when create_directories made the folder itself, false when it was already there;
  // take_back chooses by it between removing the whole folder and removing two files.
  bool made = false;
  // Failures to remove are dropped, so the caller still answers with the reason that made it give
  // the folder back.
  void take_back() const {
    std::error_code ec;
    if (made) {
      fs::remove_all(path, ec);
    } else {
      fs::remove(path / "set.jsonl", ec);
      fs::remove(path / "meta.json", ec);
    }
  }
};

// An existing folder is no error here: create_directories returns false with ec clear, and that
// false becomes made. Parent folders created on the way are not recorded, so take_back leaves
// them.
Result<MadeFolder> make_set_folder(const fs::path& path) {
  std::error_code ec;
  const bool made = fs::create_directories(path, ec);
  if (ec) return fail_os(ec.message(), ec.value());
  return MadeFolder{path, made};
}

// Reading the list also repairs it: settle_fetch and list_set_runs rewrite records that claim work
// no longer going. A tests folder that does not exist sets ec, the loop is skipped, and the reply
// has no sets but still has the whole ready catalogue.
Response list_sets(const TestsState& s) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(tests_folder(s.data), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_valid_utf8(name) && is_set_id(name)) names.push_back(std::move(name));
  }
  // Directory iteration has no promised order, so the ids are sorted to give the page the same
  // list each time.
  std::sort(names.begin(), names.end());
  J sets = J::array();
  for (const auto& name : names) {
    const fs::path folder = tests_folder(s.data) / name;
    J meta = settle_fetch(folder, name, s.fetching_sets);
    // A folder without a readable meta.json is not a set, for instance one whose making is still
    // going, since make_set writes that file last.
    if (meta.is_null()) continue;
    J runs = list_set_runs(folder, name, s.running_evaluations);
    // list_set_runs puts the newest run first, so element 0 is the last run; a set with no runs
    // gets null.
    J last = runs.empty() ? J(nullptr) : std::move(runs[0]);
    sets.push_back(J{{"id", name}, {"meta", std::move(meta)}, {"last", std::move(last)}});
  }
  J ready = J::array();
  for (const auto& set : kReadyCatalogue) ready.push_back(ready_set_entry(s.data, set));
  // The worker member repeats the lookup that make_set and fetch_ready refuse on with 503, so the
  // page can know beforehand.
  return api::json_reply_no_store(200, J{{"sets", std::move(sets)},
                                         {"ready", std::move(ready)},
                                         {"worker", device::find_worker_code().has_value()},
                                         {"asked", J::array({"language"})}});
}

// The claim of a set id for one making, given back when the making ends either way.
struct Claim {
  // Held by reference, so the JobSet must outlive the claim. Build a Claim only after insert has
  // succeeded: the destructor erases the id without asking who put it in, and would otherwise drop
  // another request's claim.
  jobs::JobSet& set;
  std::string id;
  ~Claim() { set.erase(id); }
};

// Takes create by value because its file is replaced below. The refusals that need no folder come
// first, then the claim, then the folder, and meta.json last. The worker's load is waited for, so
// the reply already carries the item count.
Response make_set(TestsState& s, Create create) {
  const std::string name = display_name(create.name);
  const std::string id = slugify_name(name);
  // A name with no ASCII letter or digit, such as "!!!", slugs to nothing and could not name a
  // folder.
  if (id.empty()) return error(400, kNameIt);
  if (!is_kind(create.kind)) return error(400, kNoKind);
  if (!is_check(create.check)) return error(400, kNoCheck);
  const auto file = jobs::given_path(create.file);
  if (!file || !jobs::is_file(*file)) return error(400, kNoFile);
  // From here on the path given_path returned is used, both for the worker and in meta.json, in
  // place of the text that was sent.
  create.file = file->string();
  if (!device::find_worker_code()) return error(503, jobs::kNotInstalled);
  // The id is claimed before anything is looked at or made: two makings of one name, or a making
  // and a fetch of the same set, never work in one folder, and neither takes back the other's.
  if (!s.making_sets.insert(id)) return error(409, kHereAlready);
  Claim claim{s.making_sets, id};
  const fs::path folder = tests_folder(s.data) / id;
  // This looks at the fetches after claiming in making_sets, while fetch_ready inserts in
  // fetching_sets and then looks at the makings. With that crossed order, of two requests for one
  // id at least one sees the other. A meta.json in any state, a failed fetch's too, keeps the name
  // taken.
  if (s.fetching_sets.contains(id) || fs::exists(folder / "meta.json"))
    return error(409, kHereAlready);
  auto made = make_set_folder(folder);
  if (!made) return error(500, made.error().message);

  // The worker is handed the set.jsonl path to write to and its answer is judged by the event
  // alone; a call that gave no answer arrives as null and falls into the refusal below.
  const J answer = test_set_load_call(s.data, create.file, folder / "set.jsonl", s.limits);
  const auto event = answer.is_object() ? answer.find("event") : answer.end();
  if (!answer.is_object() || event == answer.end() || *event != "loaded") {
    made->take_back();
    // The worker's own text is passed on when it gave one, as it can say what is wrong with the
    // file; otherwise the general refusal is used.
    const auto text = answer.is_object() ? answer.find("text") : answer.end();
    if (answer.is_object() && text != answer.end() && text->is_string())
      return error(400, text->get_ref<const std::string&>());
    return error(400, kNotRead);
  }
  // The contains test must come first: operator[] on a const object requires the key to be there.
  const J items = answer.contains("items") ? answer["items"] : J(nullptr);
  // There is no state member, so settle_fetch returns this record untouched.
  const J meta{{"name", name},          {"file", create.file}, {"kind", create.kind},
               {"check", create.check}, {"items", items},      {"created", now_unix_ms()}};
  // A set is whole once its meta.json is there: one that cannot be written leaves nothing.
  if (auto written = jobs::write_json_atomic(folder / "meta.json", meta); !written) {
    made->take_back();
    return error(500, written.error().message);
  }
  return api::json_reply_no_store(200, J{{"id", id}, {"items", items}});
}

// Takes the State itself, not the TestsState inside, because the at_end closure keeps a copy after
// this reply is sent. Once the id is in fetching_sets, each refusal has to erase it again, or the
// set could not be fetched until the agent restarts.
Response fetch_ready(const State& state, std::string_view name) {
  const TestsState& s = *state;
  const ReadySet* set = find_ready_set(name);
  if (!set) return error(404, kNoReadySet);
  if (!device::find_worker_code()) return error(503, jobs::kNotInstalled);
  const std::string id(set->id);
  const fs::path folder = tests_folder(s.data) / id;
  // Settling first turns a fetch that was cut off into a failed one and removes its set.jsonl, so
  // the test below lets it be fetched again.
  const J before = settle_fetch(folder, id, s.fetching_sets);
  const bool fetching = before.is_object() && before.value("state", J()) == "fetching";
  if (fetching || jobs::is_file(folder / "set.jsonl")) return error(409, kFetchedOrFetching);
  // Two requests can both pass the test above; the insert decides, as one of them finds the id
  // already in.
  if (!state->fetching_sets.insert(id)) return error(409, kFetchedOrFetching);
  // A making of a set of this id that claimed it first keeps it.
  if (s.making_sets.contains(id)) {
    state->fetching_sets.erase(id);
    return error(409, kFetchedOrFetching);
  }
  auto made = make_set_folder(folder);
  if (!made) {
    state->fetching_sets.erase(id);
    return error(500, made.error().message);
  }
  const fs::path meta_path = folder / "meta.json";
  // Written after the id entered fetching_sets and before the worker starts. In the other order, a
  // listing in between would find "fetching" with no fetch behind it and mark it failed. The items
  // stay 0 until the fetched line brings the count, while of holds the catalogue's number for
  // showing progress.
  const J meta{{"name", set->name},   {"file", set->source},
               {"kind", "language"},  {"check", set->check},
               {"items", 0},          {"created", now_unix_ms()},
               {"ready", set->id},    {"licence", set->licence},
               {"state", "fetching"}, {"done", 0},
               {"of", set->items}};
  if (auto written = jobs::write_json_atomic(meta_path, meta); !written) {
    made->take_back();
    state->fetching_sets.erase(id);
    return error(500, written.error().message);
  }
  jobs::WorkerStart start{s.data,
                          "ready",
                          {"fetch", id, (folder / "set.jsonl").string()},
                          folder,
                          jobs::WorkerInput::Discard,
                          std::nullopt};
  auto process = jobs::start_worker(start);
  if (!process) {
    made->take_back();
    state->fetching_sets.erase(id);
    if (process.error().is(ErrorKind::Unavailable)) return error(503, jobs::kNotInstalled);
    return error(500, "the worker did not start: " + process.error().message);
  }
  // The job starts from the same state that was just written to meta.json.
  jobs::StartedJob job{.process = std::move(*process),
                       .row = fetch_reader(folder),
                       .state = meta,
                       .state_file = meta_path,
                       .write_state = false,
                       // The reader holds the routes' state until it has taken the id out.
                       .at_end = [state, id] { state->fetching_sets.erase(id); }};
  // Once this succeeds, erasing the id belongs to at_end, and this function must not touch it.
  if (auto started = jobs::start_job(std::move(job)); !started) {
    made->take_back();
    state->fetching_sets.erase(id);
    return error(500, started.error().message);
  }
  // The reply goes out while the fetch is still running; its progress shows in the set's meta in
  // the list.
  return api::json_reply_no_store(200, J{{"id", id}});
}

Response make_environment(const TestsState& s, std::string_view id) {
  // Checked before the id is joined to a path: with no dots or slashes allowed, the folder stays
  // directly under the tests folder.
  if (!is_set_id(id)) return error(404, kNoSetToCut);
  const fs::path folder = tests_folder(s.data) / id;
  const J meta = jobs::read_json_file(folder / "meta.json");
  if (meta.is_null() || !jobs::is_file(folder / "set.jsonl")) return error(404, kNoSetToCut);
  // A record without a text check is cut as exact.
  std::string check = "exact";
  if (meta.is_object())
    if (auto c = meta.find("check"); c != meta.end() && c->is_string())
      check = c->get<std::string>();
  if (!is_reward_check(check)) return error(409, kNotTheJudge);
  // The environment lies beside the tests folder, under the set's id, so cutting the same set
  // again replaces the same files.
  const fs::path environment = s.data / "environments" / id;
  auto split = write_environment(folder / "set.jsonl", environment, check);
  if (!split) return error(500, split.error().message);
  return api::json_reply_no_store(200, J{{"folder", environment.string()},
                                         {"train", split->train},
                                         {"tests", split->tests},
                                         {"check", check}});
}

}  // namespace

// Each handler captures its own copy of state, so the state lives as long as the routes do.
void add_set_routes(api::Router& router, const State& state) {
  const auto& blocking = state->blocking;
  router.route(http::verb::get, "/tests/v1/sets",
               page_route(blocking, [state](const Request&) { return list_sets(*state); }));
  router.route(http::verb::post, "/tests/v1/sets", page_route(blocking, [state](const Request& r) {
                 auto create = json::read_body<Create>(r.message.body(), kCreate);
                 if (!create) return error(400, kCreateRefused);
                 return make_set(*state, *create);
               }));
  router.route(http::verb::post, "/tests/v1/ready/{name}",
               page_route(blocking, [state](const Request& r) {
                 // The name needs no id check: it is only compared with the catalogue, and the
                 // folder is built from the catalogue's own id.
                 return fetch_ready(state, param(r, "name"));
               }));
}

void add_environment_route(api::Router& router, const State& state) {
  router.route(http::verb::post, "/tests/v1/sets/{id}/environment",
               page_route(state->blocking, [state](const Request& r) {
                 return make_environment(*state, param(r, "id"));
               }));
}

}  // namespace tavrin::service::page::evaluation
