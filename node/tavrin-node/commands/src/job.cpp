// The `job` command: a file of questions asked one at a time on the administrators' reserve, each
// answer written as one JSON line as soon as it is in.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "call_loop.hpp"
#include "system_text.hpp"
#include "tavrin/commands/service_calls.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin::commands {
namespace asio = boost::asio;

namespace {

// A question file is read whole; this bounds it well above any sensible batch of questions.
constexpr std::uint64_t kQuestionFileLimit = 256ull << 20;

std::vector<std::string> questions_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = trim_space(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace

Result<void> job_command(const cli::Job& job, std::ostream& out) {
  auto text = read_text_file(job.file, kQuestionFileLimit);
  if (!text) return fail(text.error().kind, system_text(text.error()));
  if (!is_valid_utf8(*text)) return fail(ErrorKind::Invalid, "stream did not contain valid UTF-8");
  const auto questions = questions_of(*text);

  std::ofstream answers(job.out, std::ios::binary | std::ios::trunc);
  if (!answers) return fail(ErrorKind::Io, std::strerror(errno));

  auto total = run_calls<std::uint64_t>([&]() -> asio::awaitable<Result<std::uint64_t>> {
    auto address = service_address(job.api);
    std::uint64_t tokens = 0;
    for (const auto& question : questions) {
      v1::AskRequest request;
      request.prompt = question;
      request.reserve = true;
      request.max_tokens = job.max_tokens;
      auto answer = co_await api::ask_stream(address, std::move(request));
      if (!answer) co_return std::unexpected(answer.error());
      nlohmann::ordered_json line;
      line["answer"] = answer->text;
      line["prompt"] = question;
      line["tokens"] = answer->tokens;
      answers << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
              << '\n';
      answers.flush();
      if (!answers) co_return fail(ErrorKind::Io, std::strerror(errno));
      tokens += answer->tokens;
    }
    co_return tokens;
  });
  if (!total) return std::unexpected(total.error());
  out << fmt::format("{} answers in {}, {} tokens on the reserve.\n", questions.size(),
                     job.out.string(), *total);
  return {};
}

}  // namespace tavrin::commands
