// "giver.json", the clock times of the sharing hours and the pool node's budget.
#include "tavrin/service/page/giver/settings.hpp"

#include "tavrin/common/files.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/device/budget.hpp"

namespace tavrin::service::page::giver {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Keeps the giver's settings as a JSON object on disk and derives the pool node's budget from
// them. Reading never reports an error: it falls back to sharing switched off. The budget is built
// from a fresh read of the file each time, so a change needs no notice to other code. Clock texts
// are parsed by the same function when rules are saved and when the budget is built.
constexpr std::uint64_t kSettingsMostBytes = 1 << 20;
// Decimal gigabytes: a saved 16 becomes 16,000,000,000 bytes.
constexpr std::uint64_t kBytesPerGigabyte = 1'000'000'000;

// One or more decimal digits that fit in 32 bits.
std::optional<std::uint32_t> clock_part(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n is at most 4,294,967,295 before the next multiplication and
    // the 64-bit sum cannot wrap, however long the text is.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

GiverState read_giver_settings(const fs::path& data_dir) {
  const GiverState fallback{{"on", false}};
  auto text = read_text_file(data_dir / kGiverFile, kSettingsMostBytes);
  if (!text) return fallback;
  auto parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return fallback;
  // JSON null is readable, so it gives an object without "on", unlike broken text, which gives the
  // fallback.
  if (parsed.is_null()) return Json::object();
  if (!parsed.is_object()) return fallback;
  return parsed;
}

Result<void> write_giver_settings(const fs::path& data_dir, const GiverState& state) {
  // Bytes that are not valid UTF-8 are written as the replacement character; the default handler
  // would throw instead.
  return write_file_atomic(data_dir / kGiverFile,
                           state.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<std::uint32_t> parse_clock_time(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = trim_unicode(value.get_ref<const std::string&>());
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hours = clock_part(text.substr(0, colon));
  auto minutes = clock_part(text.substr(colon + 1));
  // "08:05" gives 8 * 60 + 5 = 485, and "7:5" passes as 425. "24:00" is out of range, and
  // "12:30:15" fails because its second part holds a colon.
  if (!hours || !minutes || *hours >= 24 || *minutes >= 60) return std::nullopt;
  return *hours * 60 + *minutes;
}

v1::Budget giver_budget(const fs::path& data_dir) {
  const GiverState settings = read_giver_settings(data_dir);
  v1::Budget budget;
  if (auto memory = settings.find("memoryGb");
      memory != settings.end() && memory->is_number_unsigned())
    budget.memory_bytes = memory->get<std::uint64_t>() * kBytesPerGigabyte;
  if (auto hours = settings.find("hours"); hours != settings.end() && hours->is_object()) {
    auto from = parse_clock_time(hours->value("from", Json()));
    auto to = parse_clock_time(hours->value("to", Json()));
    // A window needs both ends; if either is missing or unreadable, the budget carries no hours.
    if (from && to) {
      v1::HoursWindow window;
      window.start_minute = *from;
      window.end_minute = *to;
      window.weekdays = 0;
      budget.hours.push_back(window);
    }
  }
  budget.cpu_cores = 0;
  budget.gpu_share = 0;
  const auto own = device::read_budget(data_dir);
  // The pause comes from the device's own budget; when that cannot be read, the giver is not
  // paused.
  budget.paused = own && own->paused;
  budget.keep_gpu = false;
  budget.hold_gpu = false;
  return budget;
}

}  // namespace tavrin::service::page::giver
