// One-shot calls of the worker package, and the two rules that read their answers.
#include "tavrin/service/page/jobs/worker_calls.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <thread>

#include "tavrin/common/json.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/platform/process_table.hpp"

namespace tavrin::service::page::jobs {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

namespace {

std::optional<Json> one_value(std::string_view text) {
  auto value = json::read_document(text, [](json::Reader& r) { return r.any(); });
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Reads the output to its end, keeping at most `kCallOutputMost`: a worker is never left blocked
// on a full pipe, whatever it prints.
void drain(platform::OutputPipe& pipe, WorkerOutput& out, std::error_code& failed) {
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    std::size_t got = 0;
    if (auto ec = pipe.read_some(buffer.data(), buffer.size(), got)) {
      failed = ec;
      break;
    }
    if (got == 0) break;
    const std::size_t room = kCallOutputMost - out.bytes.size();
    if (got > room) out.cut = true;
    out.bytes.append(reinterpret_cast<const char*>(buffer.data()), std::min(got, room));
  }
  pipe.close();
}

// Feeds the worker its input (when there is one) and reads its output while it runs, each on a
// thread of its own, so that neither a worker that does not read nor one that prints much can hold
// the call past its limit. Without a limit the call waits for the worker however long it runs.
CallRun run(platform::ChildProcess child, std::optional<std::string_view> input,
            std::optional<milliseconds> limit, milliseconds poll) {
  CallRun ran;
  platform::OutputPipe pipe = child.take_output();
  std::thread reader([&] { drain(pipe, ran.output, ran.read_error); });
  std::thread writer;
  if (input)
    writer = std::thread([&child, &ran, text = *input] {
      ran.input_error =
          child.write_all(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      // A worker that ended before it took all of its input (one that answers, or fails, without
      // reading it) closed the pipe: what it said is judged alone then, since how much had been
      // written by the time it ended is chance.
      if (ran.input_error == std::errc::broken_pipe) ran.input_error.clear();
      child.close_stdin();
    });
  if (!limit) {
    ran.output.status = child.wait();
  } else {
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
      if (auto status = child.try_wait()) {
        ran.output.status = *status;
        break;
      }
      // The limit itself still waits: only a worker past it is stopped.
      if (std::chrono::steady_clock::now() - since > *limit) {
        // Every process below the worker goes too, also one that left its group (a child in a
        // session of its own): one that held the output open would keep the call waiting. The
        // tree is read while the worker still stands for its children.
        platform::kill_process_tree(static_cast<std::uint32_t>(child.pid()));
        child.kill();
        ran.output.status = child.wait();
        ran.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(poll);
    }
  }
  if (writer.joinable()) writer.join();
  reader.join();
  return ran;
}

}  // namespace

std::optional<Json> whole_output_answer(const WorkerOutput& output) {
  if (output.cut) return std::nullopt;
  return one_value(output.bytes);
}

std::optional<Json> last_line_answer(const WorkerOutput& output) {
  if (output.cut) return std::nullopt;
  const std::string text = lossy_utf8(output.bytes);
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  if (const auto end = trimmed.rfind('\n'); end != std::string_view::npos)
    trimmed.remove_prefix(end + 1);
  return one_value(trimmed);
}

Result<CallRun> call_worker(const WorkerCall& call) {
  WorkerStart start{call.data_dir,
                    call.module,
                    call.args,
                    call.data_dir,
                    call.input ? WorkerInput::Request : WorkerInput::Discard,
                    std::nullopt};
  auto child = start_worker(start, call.extras);
  if (!child) return std::unexpected(std::move(child.error()));
  const auto input = call.input ? std::optional<std::string_view>(*call.input) : std::nullopt;
  return run(std::move(*child), input, call.limit, call.poll);
}

Result<WorkerOutput> call_output(const WorkerCall& call) {
  auto ran = call_worker(call);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->timed_out)
    return std::unexpected(Error("the worker did not answer in time", ErrorKind::TimedOut));
  return std::move(ran->output);
}

std::optional<Json> call_answer(const WorkerCall& call,
                                std::optional<Json> (*rule)(const WorkerOutput&)) {
  auto ran = call_worker(call);
  if (!ran || ran->timed_out || ran->input_error || ran->read_error) return std::nullopt;
  return rule(ran->output);
}

std::optional<Json> input_call(const fs::path& data_dir, std::string_view module,
                               std::vector<std::string> args, std::string_view input) {
  return call_answer({.data_dir = data_dir,
                      .module = std::string(module),
                      .args = std::move(args),
                      .input = std::string(input)},
                     last_line_answer);
}

std::optional<Json> worker_args_call(const fs::path& data_dir, std::vector<std::string> args) {
  WorkerCall call{.data_dir = data_dir, .module = "", .args = std::move(args)};
  call.extras.module_in_args = true;
  return call_answer(call, last_line_answer);
}

}  // namespace tavrin::service::page::jobs
