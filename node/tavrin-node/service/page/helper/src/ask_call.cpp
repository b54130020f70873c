// The assistant's question to its worker.
#include "tavrin/service/page/helper/ask_call.hpp"

#include "tavrin/service/page/jobs/worker_calls.hpp"

namespace tavrin::service::page::helper {

// Runs one question through a worker process and turns each way the run can end into an answer or
// an error. The conversation goes in as input, while the key and settings go in as environment
// entries, so the argument list holds only "ask". The outcomes are tested in a fixed order: a
// failed start, the time limit, input, output, then the answer itself.
Result<nlohmann::ordered_json> helper_ask_call(const std::filesystem::path& data_dir,
                                               const HelperAsk& ask, const CallLimits& limits) {
  jobs::WorkerCall call{.data_dir = data_dir,
                        .module = "helper",
                        .args = {"ask"},
                        .input = ask.body,
                        .limit = limits.helper,
                        .poll = limits.poll};
  call.extras.env = {"ANTHROPIC_API_KEY=" + ask.key, "TAVRIN_HELPER_MODE=" + ask.mode,
                     "TAVRIN_API=" + ask.api, "TAVRIN_HELPER_TOOLS=" + ask.tools};
  auto ran = jobs::call_worker(call);
  if (!ran) return fail(ran.error().kind, "the helper did not start: " + ran.error().message);
  // The worker and everything it started go together at the limit: it runs in a group of its own.
  if (ran->timed_out)
    return fail(ErrorKind::TimedOut,
                "the helper took more than 10 minutes and was stopped: ask again");
  // Reached only within the limit, so a run that both timed out and lost its input reports the
  // timeout.
  if (ran->input_error) return fail_os(ran->input_error.message(), ran->input_error.value());
  if (ran->read_error) return fail_os(ran->read_error.message(), ran->read_error.value());
  auto answer = jobs::whole_output_answer(ran->output);
  if (!answer) return fail("the helper did not answer");
  return std::move(*answer);
}

}  // namespace tavrin::service::page::helper
