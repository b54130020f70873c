// A set's evaluation runs: listed, started on the node's own OpenAI-style route, their answers
// read, stopped, reviewed by a person, and compared item by item between two runs.
#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/evaluation/bodies.hpp"
#include "tavrin/service/page/evaluation/test_sets.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/jobs/json_lines.hpp"
#include "tavrin/service/page/jobs/local_api.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"
#include "tavrin/service/page/training/run_folder.hpp"
#include "tests_state.hpp"

namespace tavrin::service::page::evaluation {

namespace {

// Starts evaluation runs of a test set and serves what they leave behind: answers, reviews and
// votes between two runs. A start launches a worker and returns at once; a job reader then follows
// the worker and settles the run's meta.json, which the list reads. Starts are serialised by a
// mutex in the shared TestsState, and its table of running evaluations tells a live run from an
// abandoned one. Review and vote files are written under a lock for each file.
constexpr std::string_view kNoSet = "no such test set";
constexpr std::string_view kNoRun = "no such run";
constexpr std::string_view kStillFetched = "the test set is still being fetched";
constexpr std::string_view kNotLanguage =
    "the engine does not run this kind of model yet, so its tests cannot be asked here";
constexpr std::string_view kFromOwnPage = "a test runs from this device's own page";
constexpr std::string_view kBeingRun = "this test set is being run";
constexpr std::string_view kNotGoing = "the run is not going";
constexpr std::string_view kNoPair = "no such pair of runs";
// The most of a run's answers shown: more is no file a worker of ours writes.
constexpr std::uint64_t kAnswersMost = 256ull << 20;

// Not a pure read: list_set_runs may mark a run as failed when its meta says running but the table
// does not hold it.
Response list_runs(const TestsState& s, std::string_view id) {
  if (!is_set_id(id)) return error(404, kNoSet);
  const fs::path folder = tests_folder(s.data) / id;
  if (!jobs::is_file(folder / "meta.json")) return error(404, kNoSet);
  return api::json_reply_no_store(200,
                                  J{{"id", id},
                                    {"meta", jobs::read_json_file(folder / "meta.json")},
                                    {"runs", list_set_runs(folder, id, s.running_evaluations)}});
}

// What a start was asked: a body that does not read counts as none.
EvalOptions options_of(std::string_view body) {
  if (body.empty()) return {};
  // A malformed body does not refuse the start. It gives the same run as an empty one: no limit
  // and no knowledge.
  return json::read_body<EvalOptions>(body, kEvalOptions).value_or(EvalOptions{});
}

// Takes the shared pointer rather than a plain reference, because the started job must keep the
// state alive after the request is over. The checks that only refuse come first, then the lock,
// the run's folder, the worker and last the job that watches it.
Response start_run(const State& state, std::string_view id, std::string_view host,
                   std::string_view body) {
  TestsState& s = *state;
  if (!is_set_id(id)) return error(404, kNoSet);
  const fs::path folder = tests_folder(s.data) / id;
  // Settling first turns a fetch abandoned by an earlier life of the node into a failed one, so
  // "fetching" below means that a fetch is really going.
  const J meta = settle_fetch(folder, id, s.fetching_sets);
  if (meta.is_null()) return error(404, kNoSet);
  // A set whose fetch failed has no set.jsonl and gets this answer too.
  if (text_is(meta, "state", "fetching") || !jobs::is_file(folder / "set.jsonl"))
    return error(409, kStillFetched);
  if (!text_is(meta, "kind", "language")) return error(409, kNotLanguage);
  // The worker asks its questions on the node's own address, which is derived from the request's
  // Host header; without a usable one there is nothing to pass as --api.
  const auto api = jobs::local_api_url(host);
  if (!api) return error(400, kFromOwnPage);
  if (!device::find_worker_code()) return error(503, jobs::kNotInstalled);

  const EvalOptions options = options_of(body);
  // Two forms of the check are kept: the value as the set holds it goes into the run's meta, the
  // text goes to the worker. For a set without a check the meta says null while the worker is told
  // "exact".
  const J set_check = meta.is_object() && meta.contains("check") ? meta["check"] : J(nullptr);
  const std::string check = set_check.is_string() ? set_check.get<std::string>() : "exact";
  std::optional<std::string> knowledge;
  // Knowledge that is no plain id is dropped without an error; the run starts without it and its
  // meta records null.
  if (options.knowledge && jobs::is_plain_id(*options.knowledge)) knowledge = options.knowledge;

  // The check that no run of the set goes and the new run's entry in the list are one step: a
  // second start waits here and then finds the first run listed.
  std::lock_guard starting(s.starting);
  // Listing also settles dead runs, so one left "running" by an earlier life of the node does not
  // block this start.
  for (const auto& run : list_set_runs(folder, id, s.running_evaluations))
    if (text_is(run["meta"], "state", "running")) return error(409, kBeingRun);

  const std::string run_id = new_run_id();
  const fs::path run = folder / "runs" / run_id;
  std::error_code ec;
  fs::create_directories(run, ec);
  if (ec) return error(500, ec.message());
  // The answers file named here is the one run_answers reads, also while the run is still going.
  std::vector<std::string> args{"run",       (folder / "set.jsonl").string(),  "--api",   *api,
                                "--answers", (run / "answers.jsonl").string(), "--check", check};
  // A limit of 0 means no limit and is not passed on, yet the meta below keeps it as given: 0 for
  // a 0, null when the body had none.
  if (options.limit && *options.limit != 0) {
    args.push_back("--limit");
    args.push_back(std::to_string(*options.limit));
  }
  if (knowledge) {
    args.push_back("--knowledge");
    args.push_back(*knowledge);
  }
  const fs::path log = run / "worker.log";
  // With StopOnClose the worker's input stays open for as long as it should run, and closing it is
  // the request to stop. The log lies in the run's folder and is removed with it.
  jobs::WorkerStart start{s.data, "evaluate", std::move(args), run, jobs::WorkerInput::StopOnClose,
                          log};
  auto process = jobs::start_worker(start);
  if (!process) {
    // A run that never started is no run: its folder, worker.log and all, goes.
    fs::remove_all(run, ec);
    if (process.error().is(ErrorKind::Unavailable)) return error(503, jobs::kNotInstalled);
    return error(500, "the worker did not start: " + process.error().message);
  }

  // The state a run begins with. The counts stay at zero until the reader fills them from the
  // worker's events.
  const J run_meta{{"state", "running"},
                   {"done", 0},
                   {"of", 0},
                   {"right", 0},
                   {"model", ""},
                   {"started", now_unix_ms()},
                   {"check", set_check},
                   {"knowledge", knowledge ? J(*knowledge) : J(nullptr)},
                   {"limit", options.limit ? J(*options.limit) : J(nullptr)}};
  const fs::path meta_path = run / "meta.json";
  // stop_run builds its key with the same function; a key made any other way here would leave the
  // run impossible to stop.
  const std::string key = evaluation_key(id, run_id);
  // The process is moved into the job, so it must not be used after this. The record names the
  // run's stop route: set "abc" and run "r-1" give /tests/v1/sets/abc/runs/r-1/stop, the path
  // add_run_routes registers.
  jobs::StartedJob job{
      .process = std::move(*process),
      .row = test_run_reader(),
      .state = run_meta,
      .state_file = meta_path,
      // The table lives in the routes' state, which the reader holds until it has settled the run.
      .list = std::shared_ptr<jobs::RunningJobs>(state, &state->running_evaluations),
      .id = key,
      .record = device::WorkerRecord{std::string(id), log,
                                     fmt::format("/tests/v1/sets/{}/runs/{}/stop", id, run_id),
                                     "eval", 0},
  };
  if (auto started = jobs::start_job(std::move(job)); !started) {
    // Nothing would ever settle the run: it goes.
    fs::remove_all(run, ec);
    return error(500, started.error().message);
  }
  // Sent while the worker is still running; progress and the result are seen through the list of
  // runs.
  return api::json_reply_no_store(200, J{{"run", run_id}});
}

// Each line that reads as one JSON value, in file order.
J answers_of(const fs::path& file) {
  // A file that cannot be read, such as one the worker has not created yet, gives an empty array
  // and not an error.
  auto text = read_text_file(file, kAnswersMost);
  return text ? jobs::json_lines(*text) : J::array();
}

Response run_answers(const TestsState& s, std::string_view id, std::string_view run) {
  const auto folder = run_folder(s.data, id, run);
  if (!folder) return error(404, kNoRun);
  J review = jobs::read_json_file(*folder / "review.json");
  // A missing or damaged review is answered as null, so the page gets either an object or null.
  if (!review.is_object()) review = nullptr;
  return api::json_reply_no_store(
      200, J{{"answers", answers_of(*folder / "answers.jsonl")}, {"review", std::move(review)}});
}

Response stop_run(TestsState& s, std::string_view id, std::string_view run) {
  // Both ids become parts of a path below, so both must keep the rule first.
  if (!is_set_id(id) || !is_set_id(run)) return error(404, kNoRun);
  // The mark first, then the worker's input: the reader, settling the run as the worker ends,
  // finds the mark already there and records the run stopped.
  const fs::path meta = tests_folder(s.data) / id / "runs" / run / "meta.json";
  // No folder is looked up here, so well-formed ids of a run that does not exist are answered as
  // not going and not as unknown.
  if (!jobs::stop_job(s.running_evaluations, evaluation_key(id, run), meta))
    return error(409, kNotGoing);
  // Says "stopping" because the worker may still be finishing; its reader records the end later.
  return api::json_reply_no_store(200, J{{"stopping", run}});
}

Response save_review(const TestsState& s, std::string_view id, std::string_view run,
                     std::string_view body) {
  const auto folder = run_folder(s.data, id, run);
  if (!folder) return error(404, kNoRun);
  const auto review = json::read_body<Review>(body, kReview);
  // An empty list of marks is refused, as is one of more than 10,000. The test of the body comes
  // first since the others look inside it.
  if (!review || review->marks.empty() || review->marks.size() > kMarksMost)
    return error(400, kReviewRefused);
  // Built once, so that the page is answered with exactly what was stored. A new review replaces
  // the earlier one whole.
  const J record = review_record(review->marks, now_unix_ms());
  const fs::path file = *folder / "review.json";
  // `lock` is declared before `hold`, so the mutex is released before the handle that keeps it
  // goes away. save_vote relies on the same order.
  const auto lock = jobs::job_lock(file);
  std::lock_guard hold(*lock);
  if (auto written = jobs::write_json_atomic(file, record); !written)
    return error(500, written.error().message);
  return api::json_reply_no_store(200, J{{"review", record}});
}

Response save_vote(const TestsState& s, std::string_view id, std::string_view body) {
  const auto vote = json::read_body<Vote>(body, kVote);
  const fs::path folder = tests_folder(s.data) / id;
  // The order matters: the body must have read before its fields are used, and the id must keep
  // the rule before the folder is looked at. The winner must be one of the two runs or "tie": for
  // r-1 against r-2, a vote for r-3 is refused. Whether the two runs exist is not checked.
  if (!vote || !is_set_id(id) || !jobs::is_folder(folder) || !is_set_id(vote->a) ||
      !is_set_id(vote->b) || vote->a == vote->b ||
      (vote->better != vote->a && vote->better != vote->b && vote->better != "tie"))
    return error(400, kVoteRefused);
  // Every vote on a pair reads and writes its file under the file's own lock: votes that arrive
  // together are all kept.
  const fs::path file = versus_file(folder, vote->a, vote->b);
  const auto lock = jobs::job_lock(file);
  std::lock_guard hold(*lock);
  // Reading, adding the vote and writing back form one step under the lock. The order of the runs
  // does not matter: r-2 against r-1 finds the file of r-1 against r-2.
  const J votes = with_vote(jobs::read_json_file(file), *vote);
  std::error_code ec;
  // The first vote of a set may find no folder for its file; for later votes this does nothing.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return error(500, ec.message());
  if (auto written = jobs::write_json_atomic(file, votes); !written)
    return error(500, written.error().message);
  return api::json_reply_no_store(200, J{{"saved", true}});
}

Response read_versus(const TestsState& s, std::string_view id,
                     std::optional<std::string_view> query) {
  const auto pair = versus_pair(query);
  const fs::path folder = tests_folder(s.data) / id;
  // Only the pair and the set decide about the 404. Two runs without any vote are still counted,
  // from whatever reading the absent file gives.
  if (!pair || !is_set_id(id) || !jobs::is_folder(folder)) return error(404, kNoPair);
  return api::json_reply_no_store(
      200, count_votes(jobs::read_json_file(versus_file(folder, pair->a, pair->b)), *pair));
}

}  // namespace

void add_run_routes(api::Router& router, const State& state) {
  // Taken from the state that every handler below captures by shared pointer, so the state lasts
  // as long as the routes do.
  const auto& blocking = state->blocking;
  router.route(http::verb::get, "/tests/v1/sets/{id}/runs",
               page_route(blocking,
                          [state](const Request& r) { return list_runs(*state, param(r, "id")); }));
  router.route(http::verb::post, "/tests/v1/sets/{id}/runs",
               page_route(blocking, [state](const Request& r) {
                 // The one handler that passes the pointer itself, which start_run shares with the
                 // job; the others need the state only during the request.
                 return start_run(state, param(r, "id"), r.header("host"), r.message.body());
               }));
  router.route(http::verb::post, "/tests/v1/sets/{id}/runs/{run}/stop",
               page_route(blocking, [state](const Request& r) {
                 return stop_run(*state, param(r, "id"), param(r, "run"));
               }));
  router.route(http::verb::get, "/tests/v1/sets/{id}/runs/{run}/answers",
               page_route(blocking, [state](const Request& r) {
                 return run_answers(*state, param(r, "id"), param(r, "run"));
               }));
  router.route(http::verb::post, "/tests/v1/sets/{id}/runs/{run}/review",
               page_route(blocking, [state](const Request& r) {
                 return save_review(*state, param(r, "id"), param(r, "run"), r.message.body());
               }));
  router.route(http::verb::get, "/tests/v1/sets/{id}/versus",
               page_route(blocking, [state](const Request& r) {
                 // The query goes on undecoded; versus_pair picks the two runs out of it and gives
                 // none unless they are different run ids.
                 return read_versus(*state, param(r, "id"), jobs::query_of(r));
               }));
  router.route(http::verb::post, "/tests/v1/sets/{id}/versus",
               page_route(blocking, [state](const Request& r) {
                 return save_vote(*state, param(r, "id"), r.message.body());
               }));
}

}  // namespace tavrin::service::page::evaluation
