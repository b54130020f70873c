// Starting a worker process of the worker package.
#include "tavrin/service/page/jobs/worker_start.hpp"

#include "tavrin/device/tools.hpp"

namespace tavrin::service::page::jobs {

// Finds the installed worker code, turns the start's two folders into a command, layers
// environment, input and log choices onto the spawn options, then spawns. A missing package or
// folder returns an error before any process exists.
Result<platform::ChildProcess> start_worker(const WorkerStart& start, const WorkerExtras& extras) {
  auto code = device::find_worker_code();
  if (!code) return fail(ErrorKind::Unavailable, std::string(kNotInstalled));
  // Either folder is enough: a start with just a data_dir passes.
  if (start.folder.empty() && start.data_dir.empty())
    return fail(ErrorKind::Invalid, "a worker needs a folder of the node to run in");

  device::WorkerCommand command = device::worker_command(start.data_dir, *code, start.folder);
  platform::SpawnOptions options;
  options.env = std::move(command.env);
  options.env.insert(options.env.end(), extras.env.begin(), extras.env.end());
  if (start.input == WorkerInput::StopOnClose)
    options.env.push_back("TAVRIN_STOP_ON_STDIN=1");
  else
    options.env_removed.push_back("TAVRIN_STOP_ON_STDIN");
  options.input_closed = start.input == WorkerInput::Discard;
  // Without a log, log_appended has no effect.
  options.error_output = !start.log           ? platform::ErrorOutput::Discard
                         : start.log_appended ? platform::ErrorOutput::Appended
                                              : platform::ErrorOutput::File;
  if (start.log) options.error_file = *start.log;
  options.working_folder = command.folder;
  // No console of its own and none of ours: a group of its own, which its own children join.
  options.own_group = true;
  options.search_path = true;

  std::vector<std::string> args;
  // Module "gather" gives "-m tavrin_train.gather", and an empty one runs the package itself. With
  // module_in_args set, start.module is ignored, so start.args must name what to run.
  if (!extras.module_in_args)
    args = {"-m",
            start.module.empty() ? std::string("tavrin_train") : "tavrin_train." + start.module};
  args.insert(args.end(), start.args.begin(), start.args.end());
  return platform::ChildProcess::spawn(command.program, args, options);
}

}  // namespace tavrin::service::page::jobs
