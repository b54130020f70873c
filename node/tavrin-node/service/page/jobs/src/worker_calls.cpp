// One-shot calls of the worker package, and the two rules that read their answers.
#include "tavrin/service/page/jobs/worker_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <thread>

#include "tavrin/common/json.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/platform/process_table.hpp"
#include "tavrin/service/page/jobs/worker_start.hpp"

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

// How a call's worker ran: what it printed, and what went wrong on the way.
struct Ran {
  WorkerOutput output;
  std::error_code read_error;
  std::error_code input_error;
  bool timed_out = false;
};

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
Ran run(platform::ChildProcess child, std::optional<std::string_view> input,
        std::optional<milliseconds> limit, milliseconds poll) {
  Ran ran;
  platform::OutputPipe pipe = child.take_output();
  std::thread reader([&] { drain(pipe, ran.output, ran.read_error); });
  std::thread writer;
  if (input)
    writer = std::thread([&child, &ran, text = *input] {
      ran.input_error =
          child.write_all(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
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

std::optional<Ran> start_and_run(const fs::path& data_dir, std::string_view module,
                                 std::vector<std::string> args,
                                 std::optional<std::string_view> input = std::nullopt,
                                 std::optional<milliseconds> limit = std::nullopt,
                                 milliseconds poll = milliseconds(50),
                                 const WorkerExtras& extras = {}) {
  WorkerStart start{data_dir,
                    std::string(module),
                    std::move(args),
                    data_dir,
                    input ? WorkerInput::Request : WorkerInput::Discard,
                    std::nullopt};
  auto child = start_worker(start, extras);
  if (!child) return std::nullopt;
  return run(std::move(*child), input, limit, poll);
}

// A plain call read by one of the rules; none when the worker did not start or answer.
template <class Rule>
std::optional<Json> plain(const fs::path& data_dir, std::string_view module,
                          std::vector<std::string> args, Rule rule) {
  auto ran = start_and_run(data_dir, module, std::move(args));
  if (!ran || ran->read_error) return std::nullopt;
  return rule(ran->output);
}

Result<WorkerOutput> raw(const fs::path& data_dir, std::string_view module,
                         std::vector<std::string> args,
                         std::optional<milliseconds> limit = std::nullopt,
                         milliseconds poll = milliseconds(50)) {
  WorkerStart start{data_dir, std::string(module),  std::move(args),
                    data_dir, WorkerInput::Discard, std::nullopt};
  auto child = start_worker(start);
  if (!child) return std::unexpected(std::move(child.error()));
  Ran ran = run(std::move(*child), std::nullopt, limit, poll);
  if (ran.timed_out)
    return std::unexpected(Error("the worker did not answer in time", ErrorKind::TimedOut));
  return std::move(ran.output);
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

Json sample_call(const fs::path& data_dir, const fs::path& dataset, std::uint64_t version,
                 std::string_view kind) {
  auto answer = plain(data_dir, "data",
                      {"sample", dataset.string(), (dataset / fmt::format("v{}", version)).string(),
                       "--kind", std::string(kind)},
                      whole_output_answer);
  return answer ? std::move(*answer) : Json(nullptr);
}

std::expected<fs::path, std::string> restore_call(const fs::path& data_dir, const fs::path& dataset,
                                                  const fs::path& version_folder,
                                                  const fs::path& laid) {
  // An older lay-out, whole or half made, is gone before the worker starts.
  std::error_code ec;
  fs::remove_all(laid, ec);
  auto answer =
      plain(data_dir, "data", {"restore", dataset.string(), version_folder.string(), laid.string()},
            whole_output_answer);
  if (answer && answer->is_object()) {
    const auto event = answer->find("event");
    if (event != answer->end() && *event == "restored") {
      // Written only after the worker said the lay-out is whole; a failure leaves it unmarked.
      auto marker = std::ofstream(laid / ".whole");
      return laid;
    }
    const auto text = answer->find("text");
    if (text != answer->end() && text->is_string())
      return std::unexpected(text->get<std::string>());
  }
  return std::unexpected(std::string("the version was not laid out"));
}

Json test_set_load_call(const fs::path& data_dir, const fs::path& file, const fs::path& set_file,
                        const CallLimits& limits) {
  auto ran = start_and_run(data_dir, "evaluate", {"load", file.string(), set_file.string()},
                           std::nullopt, limits.load, limits.poll);
  if (!ran || ran->timed_out || ran->read_error) return nullptr;
  auto answer = whole_output_answer(ran->output);
  return answer ? std::move(*answer) : Json(nullptr);
}

Result<WorkerOutput> recipe_check_call(const fs::path& data_dir, const fs::path& recipe) {
  return raw(data_dir, "recipe", {"check", recipe.string()});
}

std::optional<Json> try_call(const fs::path& data_dir, const fs::path& checkpoint,
                             const fs::path& file, const TryText& mode) {
  return plain(data_dir, "try_text", {mode.kind, checkpoint.string(), file.string()},
               last_line_answer);
}

std::optional<Json> try_call(const fs::path& data_dir, const fs::path& checkpoint,
                             const fs::path& file, const TryVision& mode) {
  // The shortest text that reads back as the same number: "0.05", "0.5", "0".
  return plain(data_dir, "try_vision",
               {checkpoint.string(), file.string(), "--conf", fmt::format("{}", mode.conf)},
               last_line_answer);
}

std::optional<Json> input_call(const fs::path& data_dir, std::string_view module,
                               std::vector<std::string> args, std::string_view input) {
  auto ran = start_and_run(data_dir, module, std::move(args), input);
  if (!ran || ran->input_error || ran->read_error) return std::nullopt;
  return last_line_answer(ran->output);
}

std::optional<Json> tokens_call(const fs::path& data_dir, std::string_view model,
                                std::string_view text, const CallLimits& limits) {
  auto ran =
      start_and_run(data_dir, "tokens", {std::string(model)}, text, limits.tokens, limits.poll);
  if (!ran || ran->timed_out || ran->input_error || ran->read_error) return std::nullopt;
  return last_line_answer(ran->output);
}

Result<WorkerOutput> knowledge_search_call(const fs::path& data_dir, const fs::path& index,
                                           std::string_view question, std::uint64_t k,
                                           std::optional<milliseconds> limit, milliseconds poll) {
  // The question comes after "--": one that begins with "-" is still the question, no option.
  return raw(data_dir, "knowledge",
             {"search", index.string(), "--k", std::to_string(k), "--", std::string(question)},
             limit, poll);
}

std::expected<Json, std::string> helper_ask_call(const fs::path& data_dir, const HelperAsk& ask,
                                                 const CallLimits& limits) {
  WorkerExtras extras;
  extras.env = {"ANTHROPIC_API_KEY=" + ask.key, "TAVRIN_HELPER_MODE=" + ask.mode,
                "TAVRIN_API=" + ask.api, "TAVRIN_HELPER_TOOLS=" + ask.tools};
  WorkerStart start{data_dir, "helper", {"ask"}, data_dir, WorkerInput::Request, std::nullopt};
  auto child = start_worker(start, extras);
  if (!child) return std::unexpected("the helper did not start: " + child.error().message);
  // The worker and everything it started go together at the limit: it runs in a group of its own.
  Ran ran = run(std::move(*child), ask.body, limits.helper, limits.poll);
  if (ran.timed_out)
    return std::unexpected(
        std::string("the helper took more than 10 minutes and was stopped: ask again"));
  if (ran.input_error) return std::unexpected(ran.input_error.message());
  if (ran.read_error) return std::unexpected(ran.read_error.message());
  auto answer = whole_output_answer(ran.output);
  if (!answer) return std::unexpected(std::string("the helper did not answer"));
  return std::move(*answer);
}

std::optional<Json> worker_args_call(const fs::path& data_dir, std::vector<std::string> args) {
  WorkerExtras extras;
  extras.module_in_args = true;
  auto ran = start_and_run(data_dir, "", std::move(args), std::nullopt, std::nullopt,
                           milliseconds(50), extras);
  if (!ran || ran->read_error) return std::nullopt;
  return last_line_answer(ran->output);
}

}  // namespace tavrin::service::page::jobs
