// Appending to and reading the files of JSON lines.
#include "tavrin/service/page/jobs/json_lines.hpp"

#include <mutex>
#include <string>
#include <system_error>

#include "tavrin/common/files.hpp"
#include "tavrin/common/json.hpp"
#include "tavrin/platform/files.hpp"

namespace tavrin::service::page::jobs {
namespace fs = std::filesystem;

namespace {

// A log is read whole; one this large is no log of ours.
constexpr std::uint64_t kLinesFileMost = 1ull << 30;

std::mutex& appends() {
  static std::mutex m;
  return m;
}

}  // namespace

void write_file_creating_folders(const fs::path& path, const nlohmann::json& value) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
  }
  std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  std::lock_guard lock(appends());
  platform::append_to_file_quietly(path.c_str(), line);
}

nlohmann::ordered_json json_lines(std::string_view text, std::size_t most) {
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (std::string_view rest = text; !rest.empty() && values.size() < most;) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = json::read_document(line, [](json::Reader& r) { return r.any(); });
    if (value) values.push_back(std::move(*value));
  }
  return values;
}

std::vector<nlohmann::json> read_json_lines(const fs::path& path) {
  std::vector<nlohmann::json> out;
  auto text = read_text_file(path, kLinesFileMost);
  if (!text) return out;
  for (auto& value : json_lines(*text)) out.emplace_back(std::move(value));
  return out;
}

}  // namespace tavrin::service::page::jobs
