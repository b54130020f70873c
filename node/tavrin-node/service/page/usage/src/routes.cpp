// The usage routes: the last days' summary and its CSV.
#include "tavrin/service/page/usage/routes.hpp"
#include "tavrin/service/page/jobs/page_route.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "tavrin/api/json_reply.hpp"
#include "tavrin/device/host.hpp"
#include "tavrin/platform/local_time.hpp"
#include "tavrin/service/page/jobs/page_names.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"

namespace tavrin::service::page::usage {
using Ordered = nlohmann::ordered_json;

namespace {

// Also the answer for a day count that is empty, not a number or too large for 64 bits.
constexpr std::uint64_t kDefaultDays = 30;

Ordered tally_json(const Tally& t) {
  return Ordered{{"errors", t.errors},
                 {"requests", t.requests},
                 {"tokensIn", t.tokens_in},
                 {"tokensOut", t.tokens_out}};
}

// The name's key text and model label, split at its first TAB.
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  // A name without a TAB counts as all key with an empty model. Both views point into the name, so
  // it must outlive them.
  const auto tab = name.find('\t');
  if (tab == std::string_view::npos) return {name, {}};
  return {name.substr(0, tab), name.substr(tab + 1)};
}

Ordered ranked_tallies(const std::map<std::string, Tally>& sums) {
  std::vector<std::pair<std::string, Tally>> pairs(sums.begin(), sums.end());
  // The map hands the names over in alphabetical order and the sort is stable, so names with equal
  // token sums stay alphabetical. Input and output count alike: 10 in and 5 out rank above 2 in
  // and 12 out.
  std::ranges::stable_sort(pairs, std::greater<>{},
                           [](const auto& p) { return p.second.tokens_in + p.second.tokens_out; });
  Ordered out = Ordered::array();
  for (const auto& [name, t] : pairs)
    out.push_back(Ordered{{"name", name}, {"tally", tally_json(t)}});
  return out;
}

// Besides returning the day's own sum, this adds each entry to by_model and by_key, so after one
// call per day those hold the totals of the whole range. A day the book lacks still gives an
// object, with zero counts.
Ordered day_usage(const Book& book, const std::string& day, std::map<std::string, Tally>& by_model,
                  std::map<std::string, Tally>& by_key) {
  Tally sum;
  if (auto it = book.days.find(day); it != book.days.end())
    for (const auto& [name, t] : it->second) {
      const auto [key, model] = split_name(name);
      sum += t;
      by_model[std::string(model)] += t;
      by_key[std::string(key)] += t;
    }
  return Ordered{{"day", day}, {"tally", tally_json(sum)}};
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A quote inside a quoted CSV field is written twice: a"b becomes "a""b". Commas and line
    // breaks need no more than the outer quotes.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> requested_range(const api::Request& request) {
  return day_range(platform::local_time_now(), days_query(jobs::query_of(request)));
}

// The arguments are taken by value so that the coroutine's frame owns them however long it is
// suspended. The book is read from disk without the lock of usage_book_pass, so the answer shows
// what the last written pass left, not requests since then.
boost::asio::awaitable<api::Response> usage_report(fs::path data_dir, api::Request request) {
  const Book book = read_usage_book(data_dir);
  const Ordered body = usage_summary(book, requested_range(request));
  api::Response r = api::Response::text(
      200, "application/json", body.dump(-1, ' ', false, Ordered::error_handler_t::replace));
  r.headers.emplace_back("cache-control", "no-store");
  co_return r;
}

boost::asio::awaitable<api::Response> usage_export(fs::path data_dir, api::Request request) {
  const Book book = read_usage_book(data_dir);
  api::Response r = api::Response::text(200, "text/csv; charset=utf-8",
                                        usage_csv(book, requested_range(request)));
  r.headers.emplace_back("content-disposition", "attachment; filename=\"tavrin-usage.csv\"");
  co_return r;
}

}  // namespace

// The first "days=" piece decides even when it is unreadable: "days=x&days=7" gives 30, not 7.
// Readable numbers are brought into range, so 0 gives 1 and 1000 gives 400.
std::uint64_t days_query(std::optional<std::string_view> query) {
  if (!query) return kDefaultDays;
  std::string_view rest = *query;
  std::optional<std::string_view> value;
  while (!value) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (piece.size() > 4 && piece.starts_with("days=")) value = piece.substr(5);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  if (!value) return kDefaultDays;
  std::string_view digits = *value;
  // One leading plus is dropped, so "+7" is 7, while "++7" meets a non-digit below and gives the
  // default.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultDays;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultDays;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently.
    // 18446744073709551615 just fits and is clamped to 400; one more does not fit and gives 30.
    if (n > (UINT64_MAX - d) / 10) return kDefaultDays;
    n = n * 10 + d;
  }
  return std::clamp<std::uint64_t>(n, 1, kMostDays);
}

std::vector<std::string> day_range(const std::tm& today, std::uint64_t count) {
  using namespace std::chrono;
  // std::tm counts years from 1900 and months from 0, so both are shifted. The last part is
  // spelled std::chrono::day because the variable being declared already hides the short name.
  const year_month_day day{year{today.tm_year + 1900},
                           month{static_cast<unsigned>(today.tm_mon + 1)},
                           std::chrono::day{static_cast<unsigned>(today.tm_mday)}};
  return device::day_names(day, 0, count);
}

Ordered usage_summary(const Book& book, const std::vector<std::string>& range) {
  std::map<std::string, Tally> by_model;
  std::map<std::string, Tally> by_key;
  Ordered days = Ordered::array();
  // This loop must finish before the answer is built, since it fills the two maps that
  // ranked_tallies reads.
  for (const auto& day : range) days.push_back(day_usage(book, day, by_model, by_key));
  // "since" is the first day of the whole book, whatever range was asked for, and null for an
  // empty book.
  return Ordered{{"days", std::move(days)},
                 {"keys", ranked_tallies(by_key)},
                 {"models", ranked_tallies(by_model)},
                 {"since", book.days.empty() ? Ordered() : Ordered(book.days.begin()->first)}};
}

std::string usage_csv(const Book& book, const std::vector<std::string>& range) {
  std::string out = "day,key,model,requests,errors,tokens_in,tokens_out\n";
  for (const auto& day : range) {
    auto it = book.days.find(day);
    // Unlike the JSON summary, a day without entries gets no row, so an empty book gives the
    // heading line alone.
    if (it == book.days.end()) continue;
    for (const auto& [name, t] : it->second) {
      const auto [key, model] = split_name(name);
      out += fmt::format("{},{},{},{},{},{},{}\n", day, quoted(key), quoted(model), t.requests,
                         t.errors, t.tokens_in, t.tokens_out);
    }
  }
  return out;
}

api::Router usage_routes(fs::path data_dir, std::function<std::string()> model_label) {
  static std::once_flag started;
  // Only the first call in the process starts the thread, so later calls with another folder or
  // label do not change what it folds. std::thread copies both arguments, which lets the loop
  // outlive this call, and it is detached because the loop never returns to be joined.
  std::call_once(started, [&] { std::thread(usage_book_loop, data_dir, model_label).detach(); });
  api::Router router;
  router.route(http::verb::get, "/usage/v1", jobs::page_route(data_dir, usage_report));
  router.route(http::verb::get, "/usage/v1/export", jobs::page_route(data_dir, usage_export));
  return router;
}

}  // namespace tavrin::service::page::usage
