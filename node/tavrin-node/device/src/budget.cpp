// The device's budget: its checks, hours, offers, the memory-pressure rule and the budget file.
#include "tavrin/device/budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "tavrin/common/files.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/platform/local_time.hpp"
#include "tavrin/platform/system_facts.hpp"
#include "tavrin/platform/this_process.hpp"

namespace tavrin::device {
namespace fs = std::filesystem;

namespace {

// A limit of 1 MiB, passed to read_file when the budget is loaded.
constexpr std::uint64_t kMaxBudgetFile = 1 << 20;
// The backend number that offered_gpus leaves out, so a processor listed among the accelerators is
// not offered as a GPU.
constexpr std::uint32_t kBackendCpu = 1;
constexpr std::string_view kBadSuffix = ".bad";
// Some tasks waited for memory during at least a tenth of the last ten seconds.
constexpr float kPressureLimit = 0.1f;

// A float as a plain decimal number: the shortest text that reads back the same, never in
// exponent form ("2", "1.0000001", "nan").
std::string plain_decimal(float value) {
  // 64 characters are enough for a finite float in fixed form: the largest has 39 digits before
  // the point, and the tiniest need about 50 characters with their leading zeros.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", value);
  return std::string(buf, end);
}

// The test subtracts from the maximum instead of adding first, so it cannot wrap itself: with a =
// max - 5 and b = 10, a is greater than max - 10 and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The budget in force after "budget.pb" could not be read: nothing is offered until the owner sets
// a budget again, rather than the half of everything that a device without a budget offers.
v1::Budget offering_nothing() {
  // The paused flag makes both memory_offered_at and gpu_share_offered_at return zero whatever the
  // other fields hold. offered_cores does not look at it.
  v1::Budget b;
  b.paused = true;
  return b;
}

// += appends to the file name itself, where /= would add a path component, so "budget.pb" becomes
// "budget.pb.bad" in the same folder.
fs::path aside_path(const fs::path& file) {
  fs::path bad = file;
  bad += kBadSuffix;
  return bad;
}

// The count of cores of the fastest class when the processor mixes classes.
std::optional<std::uint32_t> performance_cores_of(const std::vector<std::uint32_t>& classes) {
  // A higher class number counts as faster. Classes {0, 0, 1, 1, 1, 1} give 4; an empty list or
  // one with equal classes gives none, and offered_cores then applies no further limit to its
  // half.
  if (classes.empty()) return std::nullopt;
  auto [lo, hi] = std::minmax_element(classes.begin(), classes.end());
  if (*lo == *hi) return std::nullopt;
  return static_cast<std::uint32_t>(std::count(classes.begin(), classes.end(), *hi));
}

}  // namespace

// write_budget runs this before it touches the disk, but read_budget does not run it on what it
// decodes. The functions that use a budget therefore still have to cope with a share that is NaN
// or above 1.
Result<void> check_budget(const v1::Budget& budget) {
  // -0.0 passes; NaN fails both comparisons.
  if (!(budget.gpu_share >= 0.0f && budget.gpu_share <= 1.0f))
    return fail(ErrorKind::Invalid,
                "a GPU share is between 0 and 1, not " + plain_decimal(budget.gpu_share));
  for (const auto& w : budget.hours) {
    // The end is exclusive, so 1440 is allowed and 0..1440 covers a whole day, while a start of
    // 1440 would never be reached. A start after the end is accepted, because in_budget_hours
    // reads it as a window over midnight.
    if (w.start_minute > 1439 || w.end_minute > 1440)
      return fail(ErrorKind::Invalid, fmt::format("{}..{} is not a time of day in minutes",
                                                  w.start_minute, w.end_minute));
    if (w.weekdays >= 128) return fail(ErrorKind::Invalid, "weekdays are seven bits, Monday first");
  }
  return {};
}

bool in_budget_hours(const v1::Budget& budget, const std::tm& local) {
  // No windows at all means no restriction, not "never".
  if (budget.hours.empty()) return true;
  // tm_wday counts from Sunday as 0, while the weekday bits start at Monday: Sunday gives (0 + 6)
  // % 7 = 6 and Monday gives (1 + 6) % 7 = 0.
  const int today = (local.tm_wday + 6) % 7;  // Monday 0 .. Sunday 6
  const int yesterday = (today + 6) % 7;
  const std::uint32_t m = static_cast<std::uint32_t>(local.tm_hour * 60 + local.tm_min);
  auto bit = [](std::uint32_t days, int day) { return (days >> day) & 1u; };
  for (const auto& w : budget.hours) {
    // A window within one day. Equal start and end land here too and match no minute, since m
    // cannot be both at least 600 and below 600. Weekdays of 0 stand for every day.
    if (w.start_minute <= w.end_minute) {
      if (w.start_minute <= m && m < w.end_minute && (w.weekdays == 0 || bit(w.weekdays, today)))
        return true;
    } else if (w.weekdays == 0) {
      // Over midnight on every day: 1320..360 matches 23:00 (1380) by its first half and 05:00
      // (300) by its second.
      if (m >= w.start_minute || m < w.end_minute) return true;
    } else if ((bit(w.weekdays, today) && m >= w.start_minute) ||
               (bit(w.weekdays, yesterday) && m < w.end_minute)) {
      // With weekdays set, an overnight window belongs to the day on which it starts. For
      // 1320..360 on Monday only, Tuesday 05:00 matches through yesterday's bit, while Monday
      // 05:00 does not, because that night began on Sunday.
      return true;
    }
  }
  return false;
}

// Having no budget and having one without a limit differ: the first offers half of the memory, the
// second, with memory_bytes at 0, all of it. A pause or an hour outside the windows wins over any
// amount, and a limit larger than the machine is cut to its total.
std::uint64_t memory_offered_at(const std::optional<v1::Budget>& budget, std::uint64_t total_memory,
                                const std::tm& local) {
  if (!budget) return static_cast<std::uint64_t>(static_cast<double>(total_memory) * 0.5);
  if (budget->paused || !in_budget_hours(*budget, local)) return 0;
  if (budget->memory_bytes != 0) return std::min(total_memory, budget->memory_bytes);
  return total_memory;
}

// Reads the layout of Linux's memory pressure file: "some avg10=12.50 avg60=..." gives a fraction
// of 0.125. Text without such a line or with a malformed number gives a default MemoryPressure, so
// the caller has to test `found` before using the fraction.
MemoryPressure memory_pressure(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\f\v";
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // Only the first "some " line decides; other lines, such as the "full " one, are passed over.
    if (!line.starts_with("some ")) continue;
    while (!line.empty()) {
      const auto start = line.find_first_not_of(kSpace);
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      // The last word has no space after it, so find_first_of returns npos; the minimum turns that
      // into the rest of the line.
      const auto end = std::min(line.find_first_of(kSpace), line.size());
      const std::string_view word = line.substr(0, end);
      line.remove_prefix(end);
      if (!word.starts_with("avg10=")) continue;
      const std::string_view number = word.substr(6);
      float value = 0;
      auto [stop, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      // The number must use up the whole word: "avg10=1.5x" stops early and is rejected rather
      // than read as 1.5.
      if (number.empty() || ec != std::errc{} || stop != number.data() + number.size()) return {};
      return {true, value / 100.0f};
    }
    return {};
  }
  return {};
}

// Limits an offer by what the machine can give right now. With 16 GB offered, 4 GB held by this
// process and its children and 6 GB available, the cap is 10 GB; under pressure it falls to the 4
// GB already held, so nothing new is taken on.
std::uint64_t memory_under_pressure(std::uint64_t offered, const MemorySnapshot& snapshot) {
  // This process and the engines and workers it started.
  std::uint64_t own = 0;
  // Only direct children match by their parent id; a process started by one of those children is
  // not counted.
  for (const auto& p : snapshot.processes)
    if (p.pid == snapshot.own_pid || p.parent == snapshot.own_pid)
      own = saturating_add(own, p.resident_bytes);
  // Available memory does not include what these processes already hold, so their share is added
  // back. Without it the offer would shrink as engines load their data.
  const std::uint64_t cap = std::min(offered, saturating_add(own, snapshot.available_bytes));
  const auto pressure = memory_pressure(snapshot.pressure_text);
  // The smaller of the two is needed because the offer can lie below what is held: with 2 GB
  // offered and 4 GB held, the result stays 2 GB.
  if (pressure.found && pressure.fraction >= kPressureLimit) return std::min(own, cap);
  return cap;
}

// A budget's own count is only cut to the cores present, and 0 in it means all of them. Without a
// budget it is half, rounded up (7 cores give 4), and no more than the fast cores: 16 cores of
// which 4 are fast give 4. The result is at least 1, even when the count of cores is reported as
// 0.
std::uint32_t offered_cores(const std::optional<v1::Budget>& budget, std::uint32_t cores,
                            std::optional<std::uint32_t> performance_cores) {
  const std::uint32_t n = std::max<std::uint32_t>(cores, 1);
  if (budget) return budget->cpu_cores != 0 ? std::min(n, budget->cpu_cores) : n;
  std::uint32_t half = n - n / 2;
  if (performance_cores) half = std::min(half, std::max<std::uint32_t>(*performance_cores, 1));
  return half;
}

std::uint32_t offered_cores(const std::optional<v1::Budget>& budget, std::uint32_t cores) {
  // The classes are asked for once, on the first call, and kept for the life of the process.
  static const std::optional<std::uint32_t> performance =
      performance_cores_of(platform::core_efficiency_classes());
  return offered_cores(budget, cores, performance);
}

// A share of 0 in a budget reads as "not set" and gives the whole GPU; keep_gpu or a pause is what
// offers none. NaN is treated like 0, and a share above 1 is cut to 1.
double gpu_share_offered_at(const std::optional<v1::Budget>& budget, const std::tm& local) {
  if (!budget) return 1.0;
  if (budget->paused || budget->keep_gpu || !in_budget_hours(*budget, local)) return 0.0;
  return budget->gpu_share <= 0.0f || std::isnan(budget->gpu_share)
             ? 1.0
             : std::min<double>(budget->gpu_share, 1.0);
}

std::vector<v1::Accelerator> offered_gpus(const std::vector<v1::Accelerator>& accelerators,
                                          const std::optional<v1::Budget>& budget,
                                          const std::tm& local, std::uint64_t largest_gpu_memory) {
  const double share = gpu_share_offered_at(budget, local);
  auto whole_bytes = [](double v) -> std::uint64_t {
    // Written as a negation so that NaN also gives 0, and the next test catches values too large
    // for 64 bits, whose conversion would be undefined.
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
  };
  std::vector<v1::Accelerator> out;
  for (const auto& a : accelerators) {
    if (static_cast<std::uint32_t>(a.backend) == kBackendCpu) continue;
    v1::Accelerator offer = a;
    // When largest_gpu_memory is given, the share is taken of that size and not of each card's
    // own. At a share of 0.5 with 16 GB as the largest, a 24 GB card offers 8 GB and a 6 GB card
    // all 6; with 0 passed, the 24 GB card offers 12. A share of 0 keeps the card in the list with
    // 0 bytes.
    if (largest_gpu_memory != 0 && share > 0)
      offer.memory_bytes =
          std::min(a.memory_bytes, whole_bytes(share * static_cast<double>(largest_gpu_memory)));
    else
      offer.memory_bytes = whole_bytes(share * static_cast<double>(a.memory_bytes));
    out.push_back(std::move(offer));
  }
  return out;
}

// Compares memory and GPU share at the one moment `local`; cores are not compared, nor are hours
// that only differ later. With no previous budget the comparison is against half of the memory: on
// a 32 GB machine a first budget of 8 GB offers less than the 16 GB before it.
bool budget_offers_less(const std::optional<v1::Budget>& previous, const v1::Budget& next,
                        std::uint64_t total_memory, const std::tm& local) {
  const std::optional<v1::Budget> next_budget = next;
  if (memory_offered_at(next_budget, total_memory, local) <
      memory_offered_at(previous, total_memory, local))
    return true;
  return gpu_share_offered_at(next_budget, local) < gpu_share_offered_at(previous, local);
}

bool budget_offers_less(const std::optional<v1::Budget>& previous, const v1::Budget& next,
                        std::uint64_t total_memory) {
  return budget_offers_less(previous, next, total_memory, platform::local_time_now());
}

Bytes budget_to_bytes(const v1::Budget& budget) {
  Bytes out;
  out.reserve(budget.encoded_length());
  budget.encode(out);
  out.shrink_to_fit();
  return out;
}

Result<v1::Budget> decode_budget(std::span<const std::uint8_t> bytes) {
  auto budget = v1::Budget::decode(bytes);
  if (!budget) return fail(ErrorKind::Invalid, "budget: " + budget.error().message());
  return std::move(*budget);
}

// A failed decode cannot be told from a default budget here, and the result is not the paused
// budget that read_budget falls back to.
v1::Budget decode_budget_or_default(std::span<const std::uint8_t> bytes) {
  auto budget = decode_budget(bytes);
  return budget ? std::move(*budget) : v1::Budget{};
}

std::optional<v1::Budget> read_budget(const fs::path& data_dir) {
  const fs::path path = data_dir / kBudgetFileName;
  std::error_code ec;
  // symlink_status does not follow links, so a link to a missing target counts as present and
  // takes the unreadable-file path instead of passing for "no budget".
  if (!fs::exists(fs::symlink_status(path, ec))) {
    // A file moved aside and not replaced since: the owner has not set a budget again yet.
    if (fs::exists(fs::symlink_status(aside_path(path), ec))) return offering_nothing();
    return std::nullopt;
  }
  std::string why;
  // Names declared in an if condition stay in scope in its later branches, which is why the last
  // one can still move out of `budget`.
  if (auto bytes = read_file(path, kMaxBudgetFile); !bytes) {
    why = bytes.error().message;
  } else if (auto budget = decode_budget(*bytes); !budget) {
    why = budget.error().message;
  } else {
    return std::move(*budget);
  }
  // Once the file is aside, later calls find only the ".bad" one and return the paused budget
  // without trying to decode it or printing again.
  fs::rename(path, aside_path(path), ec);
  if (ec) {
    // The file stays in place in this case, so each later read fails again; the flag keeps the
    // message to one per process, and the exchange lets just one thread print it.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      fmt::print(
          stderr,
          "{} does not read ({}) and could not be moved aside ({}): this device offers nothing "
          "until its budget is set again.\n",
          path.string(), why, ec.message());
  } else {
    fmt::print(stderr,
               "{} does not read ({}): it is kept as {}{}, and this device offers nothing until "
               "its budget "
               "is set again.\n",
               path.string(), why, kBudgetFileName, kBadSuffix);
  }
  std::fflush(stderr);
  return offering_nothing();
}

// The new budget is written to a partial file and then renamed over the old one, so a failure
// midway leaves the previous budget in place. A ".bad" file may remain, but read_budget looks at
// it only when the real file is absent.
Result<void> write_budget(const fs::path& data_dir, const v1::Budget& budget) {
  if (auto checked = check_budget(budget); !checked) return checked;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec)
    return fail(ErrorKind::Io,
                fmt::format("cannot create folder {} ({})", data_dir.string(), ec.message()));
  const fs::path partial = data_dir / kBudgetPartialFileName;
  const fs::path target = data_dir / kBudgetFileName;
  auto file =
      platform::File::open(partial, platform::FileAccess::Write, platform::FileCreation::Truncate);
  if (!file)
    return fail(ErrorKind::Io,
                fmt::format("cannot write {} ({})", partial.string(), file.error().message));
  // The data is synced before the rename; otherwise a power loss could leave the final name
  // pointing at incomplete contents.
  auto written = file->write_all(budget_to_bytes(budget));
  if (written) written = file->sync();
  file->close();
  if (!written)
    return fail(ErrorKind::Io,
                fmt::format("cannot write {} ({})", partial.string(), written.error().message));
  fs::rename(partial, target, ec);
  if (ec)
    return fail(ErrorKind::Io,
                fmt::format("cannot replace {} ({})", target.string(), ec.message()));
  // The rename itself reaches the disk with the folder's entries.
  if (auto folder = platform::File::open(data_dir, platform::FileAccess::Read))
    (void)folder->sync();
  return {};
}

}  // namespace tavrin::device
