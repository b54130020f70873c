// The common record of the jobs' state files.
#include "tavrin/service/page/jobs/job_state.hpp"

#include "tavrin/common/error_context.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/common/json_record.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"

namespace tavrin::service::page::jobs {

namespace {

constexpr auto kJobState =
    json::record("struct JobState", json::field<&JobState::state>("state", json::Need::Default),
                 json::field<&JobState::stopping>("stopping", json::Need::Default));

}  // namespace

Result<JobState> read_job_state(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) -> Result<JobState> {
    JobState state;
    if (auto read = kJobState.read(r, state); !read) {
      Error e = std::move(read.error());
      e.kind = ErrorKind::Invalid;
      return std::unexpected(std::move(e));
    }
    return state;
  });
}

namespace {

Result<JobState> state_of_text(const std::filesystem::path& file, const Result<std::string>& text) {
  if (!text) return fail(ErrorKind::NotFound, with_context(file.string(), text.error().message));
  auto state = read_job_state(*text);
  if (!state) return std::unexpected(with_context(file.string(), state.error()));
  return state;
}

}  // namespace

Result<JobState> read_job_state_file(const std::filesystem::path& file) {
  return state_of_text(file, read_text_file(file, kJobFileMost));
}

StateFile read_state_file(const std::filesystem::path& file) {
  const auto text = read_text_file(file, kJobFileMost);
  StateFile read{nullptr, state_of_text(file, text)};
  if (!text) return read;
  auto value = json::read_document(*text, [](json::Reader& r) { return r.any(); });
  if (value) read.value = std::move(*value);
  return read;
}

}  // namespace tavrin::service::page::jobs
