// The audit's CSV texts, narrowed to what concerns a device that is not an administrator, and the
// audit report made from them.
#include "tavrin/accounts/audit.hpp"

#include <fmt/format.h>

#include <chrono>

#include "tavrin/accounts/audit_pdf.hpp"
#include "tavrin/common/time.hpp"

namespace tavrin::accounts {
namespace {

using namespace std::chrono;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Years 1 to 9999 are the calendar's range.
constexpr std::int64_t kMinSeconds = -62135596800LL;  // 0001-01-01T00:00:00Z
// Later seconds have no four-digit year, so the functions below answer them with empty text.
constexpr std::int64_t kMaxSeconds = 253402300799LL;  // 9999-12-31T23:59:59Z

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// Splits Unix seconds into UTC calendar parts. The day is rounded down, not toward zero, so the
// rest stays within 0 to 86399 even before 1970: for -1 the day is 1969-12-31 and the rest is
// 86399, which gives 23:59:59. Callers check the range first.
Civil civil(std::int64_t s) {
  auto days = sys_days(floor<std::chrono::days>(sys_seconds(seconds(s))));
  year_month_day ymd(days);
  std::int64_t rest = s - duration_cast<seconds>(days.time_since_epoch()).count();
  return {int(ymd.year()),       unsigned(ymd.month()),      unsigned(ymd.day()),
          unsigned(rest / 3600), unsigned(rest % 3600 / 60), unsigned(rest % 60)};
}

// Division that rounds down, where C++ rounds toward zero. One is taken off only when there is a
// remainder and the signs differ: -1 by 1000 is 0 - 1 = -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Quotes a text only when a comma, a quote or a line feed would break the row, and doubles the
// quotes inside it. parse_csv_line undoes this for the last field of a line.
std::string csv_cell(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Rounding the seconds down keeps ms within 0 to 999: -1 gives second -1 and 999 ms, so
// 1969-12-31T23:59:59.999+00:00. A whole second gets no fraction, and a time outside the calendar
// gives empty text.
std::string rfc3339_ms(std::int64_t unix_ms) {
  std::int64_t s = floor_div(unix_ms, 1000), ms = unix_ms - s * 1000;
  if (s < kMinSeconds || s > kMaxSeconds) return {};
  Civil c = civil(s);
  std::string frac = ms != 0 ? fmt::format(".{:03}", ms) : std::string();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, frac);
}

std::string changes_csv_text(const std::vector<AuditEntry>& entries) {
  std::string out = "when,by,what\n";
  for (const auto& e : entries)
    out += rfc3339_ms(e.unix_ms) + "," + e.by + "," + csv_cell(e.what) + "\n";
  return out;
}

std::string usage_csv_text(const UsageBook& usage) {
  std::string out = "day,member,tokens\n";
  for (const auto& [day, members] : usage) {
    std::string date;
    // The day is compared before it is multiplied, so the product cannot overflow. The last day
    // with a date is 2932896; a later one keeps its rows, with an empty date.
    if (day <= static_cast<std::uint64_t>(kMaxSeconds / 86400)) {
      Civil c = civil(static_cast<std::int64_t>(day) * 86400);
      date = fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
    }
    for (const auto& [member, tokens] : members)
      out += fmt::format("{},{},{}\n", date, member, tokens);
  }
  return out;
}

std::string report_time_text(std::int64_t unix_s) {
  if (unix_s < kMinSeconds || unix_s > kMaxSeconds) return {};
  Civil c = civil(unix_s);
  // Months count from 1 and the table from 0.
  return fmt::format("{} {} {}, {:02}:{:02} UTC", c.day, kMonths[c.month - 1], c.year, c.hour,
                     c.minute);
}

std::string report_time_now() { return report_time_text(now_unix_secs()); }

Result<std::string> audit_report_pdf(const AuditCsv& audit, std::string_view organization) {
  return accounts::write_audit_pdf(audit.changes_csv, audit.usage_csv, organization,
                                   report_time_now());
}

void narrow_audit_view(const std::string& own_id_hex, std::vector<AuditEntry>& entries,
                       UsageBook& usage) {
  // The full id contains its own first ten characters, so a change that names the device either
  // way is kept.
  std::string short_id = own_id_hex.substr(0, 10);
  std::vector<AuditEntry> kept;
  for (auto& e : entries)
    if (e.by == own_id_hex || e.what.find(short_id) != std::string::npos)
      kept.push_back(std::move(e));
  entries = std::move(kept);
  for (auto it = usage.begin(); it != usage.end();) {
    auto mine = it->second.find(own_id_hex);
    // A day without this device's usage is dropped whole. erase already returns the next day,
    // hence the continue past ++it.
    if (mine == it->second.end()) {
      it = usage.erase(it);
      continue;
    }
    // The pair is copied out first, because the assignment below destroys the map that mine points
    // into.
    std::map<std::string, std::uint64_t> only{{mine->first, mine->second}};
    it->second = std::move(only);
    ++it;
  }
}

AuditCsv audit_csv_view(const consensus::state::Agreed& state, const std::string& own_id_hex,
                        const std::optional<ClusterId>& cluster_key,
                        const consensus::state::ApplyServices& services) {
  std::vector<AuditEntry> entries;
  entries.reserve(state.audit.size());
  for (const auto& e : state.audit) entries.push_back({e.unix_ms, e.by, e.what});
  UsageBook usage;
  for (const auto& [day, members] : state.usage) {
    // The cast would turn -1 into a huge unsigned day.
    if (day < 0) continue;  // before 1970: no calendar day of the book
    usage[static_cast<std::uint64_t>(day)] = members;
  }
  // Membership is tested before the role is looked up, so an id that is no member gets the
  // narrowed view.
  bool admin = state.members.contains(own_id_hex) &&
               consensus::state::lookup_person(state, own_id_hex, cluster_key, services).role ==
                   consensus::state::Role::Admin;
  if (!admin) narrow_audit_view(own_id_hex, entries, usage);
  return {changes_csv_text(entries), usage_csv_text(usage)};
}

}  // namespace tavrin::accounts
