// The synthetic data routes: jobs started, listed, shown with their first records, stopped and
// deleted.
#include <fmt/format.h>

#include "parts.hpp"
#include "tavrin/api/json_reply.hpp"
#include "tavrin/common/json_body.hpp"
#include "tavrin/common/time.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/device/secrets.hpp"
#include "tavrin/device/tools.hpp"
#include "tavrin/service/page/data/synth.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/job_start.hpp"
#include "tavrin/service/page/jobs/local_api.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"

namespace tavrin::service::page::data {

// Apart from the other routes' helpers, which share this namespace in a batched build.
namespace synthetic {

// What the routes share for the router's life: the handles and the workers of the jobs that go.
struct Synth {
  DataHandles handles;
  // A shared pointer because each started job is given the list too, beside the routes that ask it
  // what is running.
  std::shared_ptr<jobs::RunningJobs> running = std::make_shared<jobs::RunningJobs>();
};

Response list(Synth& s) {
  Json body;
  body["jobs"] = list_synth_jobs(s.handles.data, *s.running);
  // False means that start would answer 503, which the page can learn here before it tries.
  body["work"] = device::find_worker_code().has_value();
  return api::json_reply_no_store(200, body);
}

// The worker's command line after "-m tavrin_train.synth".
std::vector<std::string> worker_args(const Asked& asked, const std::string& api,
                                     const std::string& instruction, const std::string& writer,
                                     const std::optional<std::string>& document,
                                     const fs::path& job) {
  // Each option and its value is a string of its own, so spaces in the instruction or in a path
  // need no quoting. The "out" folder named here is made by start before the worker runs.
  std::vector<std::string> args{"--api",         api,
                                "--what",        asked.what,
                                "--instruction", instruction,
                                "--writer",      writer,
                                "--examples",    (job / "examples.json").string(),
                                "--count",       std::to_string(asked.count),
                                "--out",         (job / "out" / "synth.jsonl").string()};
  // A document sent with another kind of job is not passed to the worker, though it is still noted
  // in the job's record.
  if (asked.what == "doc" && document) {
    args.emplace_back("--document");
    args.push_back(*document);
  }
  if (asked.judge) args.emplace_back("--judge");
  return args;
}

// The request is checked in full before the job's folder is made, so a refused one leaves no
// folder behind. After that come the folder, the examples, the worker and last the job's record
// with its state.
Response start(Synth& s, const Request& request) {
  const auto asked = json::read_body<Asked>(request.message.body(), kAsked);
  if (!asked) return refuse(400, kAskedRefused);
  if (asked->what != "qa" && asked->what != "chat" && asked->what != "pairs" &&
      asked->what != "doc")
    return refuse(400, kNoSuchKind);
  const std::string instruction(trim_unicode(asked->instruction));
  // Judged after trimming: an instruction of spaces alone is refused as empty, and spaces around
  // it do not count toward the limit.
  if (instruction.empty() || instruction.size() > kInstructionMost)
    return refuse(400, kBadInstruction);
  if (asked->count == 0 || asked->count > kCountMost) return refuse(400, kBadCount);
  std::optional<std::string> document;
  // A blank document counts as none. One that is given must make a usable path for any kind of
  // job, but that a file is there is asked only for "doc".
  if (asked->document && !trim_unicode(*asked->document).empty()) {
    // Checked here and read by the worker in its job folder: kept absolute.
    const auto given = jobs::given_path(trim_unicode(*asked->document));
    if (!given) return refuse(400, kNoDocument);
    document = given->string();
  }
  if (asked->what == "doc" && (!document || !jobs::is_file(*document)))
    return refuse(400, kNoDocument);
  // The worker calls the node back at this address, made from the Host header of the page's own
  // request. A header that gives no address is refused.
  const auto api = jobs::local_api_url(request.header("host"));
  if (!api) return refuse(400, kSynthFromOwnPage);
  const auto writer = synth_writer(trim_unicode(asked->writer));
  if (!writer) return refuse(400, kNoSuchWriter);
  std::vector<std::string> env;
  if (is_claude_writer(*writer)) {
    const auto key = device::read_secret(s.handles.data, "claude");
    if (!key) return refuse(409, kNoAnthropicKey);
    // Noted before the start, so that a start that fails later still shows the key's use.
    device::record_secret_use(s.handles.data, "claude", "synthetic data");
    // Handed over in the environment and not among the arguments, since a command line can be seen
    // in the system's list of processes.
    env.push_back("ANTHROPIC_API_KEY=" + *key);
  }
  // Asked before the folder is made, so a node without the worker gathers no empty jobs.
  // start_worker can still report the same below, and gets the same answer.
  if (!device::find_worker_code()) return refuse(503, jobs::kNotInstalled);

  auto folder = jobs::make_second_job_folder(synth_folder(s.handles.data), "s-");
  if (!folder) return refuse(500, folder.error().message);
  std::error_code ec;
  // The worker's --out lies in this folder. Making "out" goes first so that a disk that refuses it
  // ends the request before a process is started.
  fs::create_directories(folder->path / "out", ec);
  if (ec) return refuse(500, ec.message());
  Json examples = Json::array();
  for (auto& example : kept_examples(asked->examples)) examples.push_back(std::move(example));
  (void)jobs::write_json_atomic(folder->path / "examples.json", examples);

  // Used twice: the worker is started with it, and the worker's record names it.
  const fs::path log = folder->path / "worker.log";
  jobs::WorkerStart worker{s.handles.data,
                           "synth",
                           worker_args(*asked, *api, instruction, *writer, document, folder->path),
                           folder->path,
                           jobs::WorkerInput::StopOnClose,
                           log};
  auto process = jobs::start_worker(worker, {.env = std::move(env)});
  if (!process) {
    if (process.error().is(ErrorKind::Unavailable)) return refuse(503, jobs::kNotInstalled);
    return refuse(500, "the worker did not start: " + process.error().message);
  }
  // The keys in byte order, as every record of the node's own is written.
  Json meta;
  // Json is an ordered_json here and does not sort, so the order of these lines is the order in
  // the file. A new key belongs at its place in the alphabet.
  meta["count"] = asked->count;
  // Both arms are made Json because the two sides of ?: need one type; a job without a document
  // stores null.
  meta["document"] = document ? Json(*document) : Json(nullptr);
  meta["done"] = 0;
  meta["instruction"] = instruction;
  meta["judge"] = asked->judge;
  meta["kept"] = 0;
  meta["model"] = "";
  meta["rejected"] = 0;
  meta["started"] = now_unix_ms();
  meta["state"] = "running";
  meta["what"] = asked->what;
  meta["writer"] = *writer;
  // Takes over the running process, the first state and the file that state is kept in. The stop
  // path in the record has to match the route registered in synth_routes.
  jobs::StartedJob job{
      .process = std::move(*process),
      .row = synth_reader(),
      .state = std::move(meta),
      .state_file = folder->path / "meta.json",
      .list = s.running,
      .id = folder->id,
      .record = device::WorkerRecord{
          folder->id, log, fmt::format("/data/v1/synth/{}/stop", folder->id), "synth", 0}};
  if (auto started = jobs::start_job(std::move(job)); !started)
    return refuse(500, started.error().message);
  return api::json_reply_no_store(200, Json{{"id", folder->id}});
}

// The job's folder when the id has the id form and the folder is there.
std::optional<fs::path> job_folder(const Synth& s, const std::string& id) {
  // Tested before the id from the URL becomes part of a path. This matters most for remove, which
  // deletes the folder returned here with all that is in it.
  if (!jobs::is_plain_id(id)) return std::nullopt;
  fs::path folder = synth_folder(s.handles.data) / id;
  if (!jobs::is_folder(folder)) return std::nullopt;
  return folder;
}

Response detail(Synth& s, const std::string& id) {
  const auto folder = job_folder(s, id);
  if (!folder) return refuse(404, kNoSynthJob);
  Json body;
  // This is the folder of the results, "out", not the job's own folder with its log and examples.
  body["folder"] = (*folder / "out").string();
  body["id"] = id;
  body["meta"] = read_synth_meta(*folder, *s.running, id);
  body["records"] = synth_records(*folder);
  return api::json_reply_no_store(200, body);
}

Response stop(Synth& s, const std::string& id) {
  // The mark first, then the worker's input: the reader, settling the job as the worker ends,
  // finds the mark and records the job stopped.
  if (!jobs::is_plain_id(id) ||
      !jobs::stop_job(*s.running, id, synth_folder(s.handles.data) / id / "meta.json"))
    return refuse(409, kSynthNotGoing);
  // Says "stopping" because the worker may still be running when the answer goes out. An id of the
  // wrong form and a job that is not running share the 409 above.
  return api::json_reply_no_store(200, Json{{"stopping", id}});
}

Response remove(Synth& s, const std::string& id) {
  const auto folder = job_folder(s, id);
  if (!folder) return refuse(404, kNoSynthJob);
  // A running worker still writes into this folder, so the job has to be stopped and ended before
  // it can be deleted.
  if (s.running->contains(id)) return refuse(409, kStillWriting);
  std::error_code ec;
  fs::remove_all(*folder, ec);
  // remove_all can fail part way, so after this error some of the job's files may already be gone.
  if (ec) return refuse(500, ec.message());
  return jobs::no_content();
}

}  // namespace synthetic

api::Router synth_routes(std::shared_ptr<const Shared> shared) {
  using synthetic::Synth;
  auto s = std::make_shared<Synth>();
  s->handles = shared->handles;
  // Each handler holds the routes' state for the router's life.
  const auto on = [s](Response (*work)(Synth&, const Request&)) {
    // Takes a plain function pointer, so a lambda given to it must not capture; what it needs
    // comes in through Synth. The work is handed the blocking pool because these functions read
    // the disk and start processes.
    return jobs::page_route(s->handles.blocking,
                            [s, work](const Request& q) { return work(*s, q); });
  };
  api::Router router;
  router.route(http::verb::get, "/data/v1/synth",
               on([](Synth& x, const Request&) { return synthetic::list(x); }));
  // start already has the wanted signature. The routes with an {id} need a small lambda to take it
  // out of the path.
  router.route(http::verb::post, "/data/v1/synth", on(synthetic::start));
  router.route(http::verb::get, "/data/v1/synth/{id}", on([](Synth& x, const Request& q) {
                 return synthetic::detail(x, jobs::path_param(q, "id"));
               }));
  router.route(http::verb::delete_, "/data/v1/synth/{id}", on([](Synth& x, const Request& q) {
                 return synthetic::remove(x, jobs::path_param(q, "id"));
               }));
  // The worker's record written by start holds this same path, so the two have to be changed
  // together.
  router.route(http::verb::post, "/data/v1/synth/{id}/stop", on([](Synth& x, const Request& q) {
                 return synthetic::stop(x, jobs::path_param(q, "id"));
               }));
  return router;
}

}  // namespace tavrin::service::page::data
