// The worker calls on a data set's versions.
#include "tavrin/service/page/data/version_calls.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "tavrin/service/page/jobs/worker_calls.hpp"

namespace tavrin::service::page::data {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Json sample_call(const fs::path& data_dir, const fs::path& dataset, std::uint64_t version,
                 std::string_view kind) {
  auto answer = jobs::call_answer(
      {.data_dir = data_dir,
       .module = "data",
       .args = {"sample", dataset.string(), (dataset / fmt::format("v{}", version)).string(),
                "--kind", std::string(kind)}},
      jobs::whole_output_answer);
  return answer ? std::move(*answer) : Json(nullptr);
}

Result<fs::path> restore_call(const fs::path& data_dir, const fs::path& dataset,
                              const fs::path& version_folder, const fs::path& laid) {
  // An older lay-out, whole or half made, is gone before the worker starts.
  std::error_code ec;
  fs::remove_all(laid, ec);
  auto answer = jobs::call_answer(
      {.data_dir = data_dir,
       .module = "data",
       .args = {"restore", dataset.string(), version_folder.string(), laid.string()}},
      jobs::whole_output_answer);
  if (answer && answer->is_object()) {
    const auto event = answer->find("event");
    if (event != answer->end() && *event == "restored") {
      // Written only after the worker said the lay-out is whole; a failure leaves it unmarked.
      auto marker = std::ofstream(laid / ".whole");
      return laid;
    }
    const auto text = answer->find("text");
    if (text != answer->end() && text->is_string()) return fail(text->get<std::string>());
  }
  return fail("the version was not laid out");
}

}  // namespace tavrin::service::page::data
