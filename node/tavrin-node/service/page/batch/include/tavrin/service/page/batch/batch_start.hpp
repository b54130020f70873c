#pragma once
// The start of a batch job's worker, for a new job and for a resumed one alike: the worker
// package's "batch" module run over the job's requests and result files, listed with the node's
// workers and in the batch jobs' table, the job's state marked running, and its output followed by
// the batch reader.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/service/page/jobs/job_reader.hpp"
#include "tavrin/service/page/jobs/running_jobs.hpp"

namespace tavrin::service::page::batch {

// The batch jobs' reader: the counts of answered and failed requests as they come, a wait for the
// night, the end (stopped when the worker or a stop says so); a worker that ends before its closing
// line leaves the job stopped, to be resumed.
jobs::ReaderRow batch_reader();

struct BatchStart {
  std::filesystem::path data_dir;
  std::filesystem::path folder;  // <data>/batch/<id>
  std::string id;
  // The job's meta object; its "requests", "result", "api", "model" and "night" make the command.
  nlohmann::ordered_json meta;
  bool failed = false;  // redo the requests that failed ("--failed")
};

// The worker's arguments after "-m tavrin_train.batch": "run", the requests and result paths and
// "--api" with its address (each the empty word unless the meta holds a text), then "--model" and
// the model when that is a text that is not empty, "--night" when "night" is true, "--failed" when
// asked.
std::vector<std::string> batch_worker_args(const nlohmann::ordered_json& meta, bool failed);

// Starts the job's worker, its standard error appended to the job's "worker.log", and enters it in
// `running` under the id (one entered there already is replaced and ended). The meta's "state"
// becomes "running" and its "why", "ended" and "stopping" null, written to the job's meta.json.
// None on success, else the message for the person: no worker package (`jobs::kNotInstalled`), "the
// worker did not start: " and the system's text, or the reader's start that failed (the worker then
// ended and taken out again).
std::optional<std::string> start_batch_worker(std::shared_ptr<jobs::RunningJobs> running,
                                              BatchStart start);

}  // namespace tavrin::service::page::batch
