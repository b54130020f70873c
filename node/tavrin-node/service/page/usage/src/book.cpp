// The usage book's file, its fold of the recent requests and its thread.
#include "tavrin/service/page/usage/book.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tavrin/common/files.hpp"
#include "tavrin/platform/local_time.hpp"
#include "tavrin/service/ask/admission.hpp"

namespace tavrin::service::page::usage {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

namespace {

// A book of 400 days of a few keys and models is far below this; a larger file is damaged.
constexpr std::uint64_t kBookMostBytes = 256ull << 20;

// A static inside a function is made on first use, and C++ guarantees that only one thread makes
// it.
std::mutex& book_lock() {
  static std::mutex lock;
  return lock;
}

// Only lowercase hex counts: 64 characters with a single "A" among them are taken for a key's
// text, and book_key hashes them.
bool is_key_hash(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The key text as the book keeps it: a key of an older book becomes its hash.
std::string book_key(std::string_view key) {
  // A hash is returned unchanged, so reading and writing the book again and again never hashes it
  // twice. The empty text stands for a request without a key and stays empty.
  if (key.empty() || is_key_hash(key)) return std::string(key);
  return ask::hash_api_key(key);
}

// The entry name with its key part in the book's form.
std::string book_entry_name(std::string_view name) {
  // The TAB stays with the label part: "k\tm" becomes the hash of "k", then "\tm". A name without
  // a TAB is all key.
  const auto tab = name.find('\t');
  if (tab == std::string_view::npos) return book_key(name);
  return book_key(name.substr(0, tab)) + std::string(name.substr(tab));
}

// A mark with its key part (after the path's "|") in the book's form.
std::string book_mark(std::string_view mark) {
  const auto first = mark.find('|');
  if (first == std::string_view::npos) return std::string(mark);
  // The last three fields are numbers; the key sits between the path and them.
  std::size_t end = mark.size();
  // Counting bars from the right keeps a key whole that holds bars itself. In "p|a|b|5|1|2" the
  // three steps move end from 11 to 9, 7 and 5, which leaves "a|b" as the key. A mark with too few
  // fields, such as "p|1|2|3", reaches the first bar and is returned unchanged.
  for (int i = 0; i < 3; ++i) {
    const auto bar = mark.rfind('|', end - 1);
    if (bar == std::string_view::npos || bar <= first) return std::string(mark);
    end = bar;
  }
  return std::string(mark.substr(0, first + 1)) +
         book_key(mark.substr(first + 1, end - first - 1)) + std::string(mark.substr(end));
}

std::optional<Tally> tally_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Tally t;
  for (auto [name, field] :
       {std::pair{"requests", &t.requests}, std::pair{"errors", &t.errors},
        std::pair{"tokens_in", &t.tokens_in}, std::pair{"tokens_out", &t.tokens_out}}) {
    auto it = v.find(name);
    // All four counts must be there as non-negative integers. A negative number, a fraction or a
    // missing field refuses the tally, and book_of then refuses the whole book.
    if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
    *field = it->get<std::uint64_t>();
  }
  return t;
}

std::optional<Book> book_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto days = v.find("days");
  auto last_at = v.find("last_at");
  auto last_seen = v.find("last_seen");
  if (days == v.end() || !days->is_object() || last_at == v.end() ||
      !last_at->is_number_integer() || last_seen == v.end() || !last_seen->is_array())
    return std::nullopt;
  Book book;
  // The JSON library holds non-negative integers as unsigned, so a value above INT64_MAX would
  // turn negative in the cast below, and every later record would look new to fold_requests.
  if (last_at->is_number_unsigned() &&
      last_at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  book.last_at = last_at->get<std::int64_t>();
  for (const auto& [day, entries] : days->items()) {
    if (!entries.is_object()) return std::nullopt;
    DayMap& map = book.days[day];
    for (const auto& [name, tally] : entries.items()) {
      auto t = tally_of(tally);
      if (!t) return std::nullopt;
      // Added, not assigned: an old entry under a key's text and one under its hash get the same
      // name here, so 2 and 3 requests become 5.
      map[book_entry_name(name)] += *t;
    }
  }
  for (const auto& mark : *last_seen) {
    if (!mark.is_string()) return std::nullopt;
    book.last_seen.insert(book_mark(mark.get<std::string>()));
  }
  return book;
}

// The start time is not part of the mark, so marks may be compared only between requests of the
// same millisecond. The three numbers must stay last, because book_mark finds the key by counting
// back over them.
std::string request_mark(const api::RequestRecord& r) {
  return fmt::format("{}|{}|{}|{}|{}", r.endpoint, r.key_hash.value_or(""), r.ms, r.tokens_in,
                     r.tokens_out);
}

}  // namespace

Tally& Tally::operator+=(const Tally& other) {
  requests += other.requests;
  errors += other.errors;
  tokens_in += other.tokens_in;
  tokens_out += other.tokens_out;
  return *this;
}

fs::path usage_book_path(const fs::path& data_dir) {
  return data_dir / "usage" / "usage-days.json";
}

Book read_usage_book(const fs::path& data_dir) {
  auto text = read_text_file(usage_book_path(data_dir), kBookMostBytes);
  if (!text) return {};
  // With exceptions turned off, broken JSON comes back as a discarded value instead of throwing.
  auto parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return {};
  return book_of(parsed).value_or(Book{});
}

std::string usage_book_text(const Book& book) {
  Ordered days = Ordered::object();
  for (const auto& [day, entries] : book.days) {
    Ordered day_object = Ordered::object();
    for (const auto& [name, t] : entries)
      day_object[name] = Ordered{{"requests", t.requests},
                                 {"errors", t.errors},
                                 {"tokens_in", t.tokens_in},
                                 {"tokens_out", t.tokens_out}};
    days[day] = std::move(day_object);
  }
  Ordered seen = Ordered::array();
  for (const auto& mark : book.last_seen) seen.push_back(mark);
  Ordered out{{"days", std::move(days)}, {"last_at", book.last_at}, {"last_seen", std::move(seen)}};
  // The replace handler writes bytes that are not valid UTF-8 as the replacement character, where
  // the default handler would throw and lose the whole write. An indent of -1 keeps the text on
  // one line.
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string local_day(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms / 1000;
  // Division rounds towards zero, so moments before 1970 need a step down: -1 ms gives 0 and then
  // -1, the second it lies in.
  if (unix_ms % 1000 < 0) --seconds;
  const std::tm t = platform::local_time(static_cast<std::time_t>(seconds));
  return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// With last_at 1000 and mark A seen, the records A and B at 1000 and C twice at 1005 keep two: B
// and one C. After that last_at is 1005 and last_seen holds C alone. Days sort by date as text, so
// trimming from the front of the map drops the oldest ones.
std::size_t fold_requests(Book& book, const std::vector<api::RequestRecord>& records,
                          const std::string& label,
                          const std::function<std::string(std::int64_t)>& day_of) {
  std::vector<const api::RequestRecord*> fresh;
  for (const auto& r : records)
    if (r.at_ms > book.last_at ||
        (r.at_ms == book.last_at && !book.last_seen.contains(request_mark(r))))
      fresh.push_back(&r);
  // Oldest first is needed because last_at only moves forward: a record of 1000 handled after one
  // of 1005 would leave its mark among those of 1005.
  std::ranges::stable_sort(fresh, {}, [](const api::RequestRecord* r) { return r->at_ms; });
  std::size_t kept = 0;
  for (const auto* r : fresh) {
    // Two records of one millisecond with one mark are one request.
    const std::string mark = request_mark(*r);
    // The filter above ran before anything was folded, so a repeat inside this batch can be seen
    // only here.
    if (r->at_ms == book.last_at && book.last_seen.contains(mark)) continue;
    ++kept;
    Tally& t = book.days[day_of(r->at_ms)][r->key_hash.value_or("") + "\t" + label];
    ++t.requests;
    if (r->status >= 400) ++t.errors;
    t.tokens_in += r->tokens_in;
    t.tokens_out += r->tokens_out;
    if (r->at_ms > book.last_at) {
      book.last_at = r->at_ms;
      // The marks belong to the old last_at, and filtering by time already shuts out its records
      // from now on.
      book.last_seen.clear();
    }
    book.last_seen.insert(mark);
  }
  while (book.days.size() > kMostDays) book.days.erase(book.days.begin());
  return kept;
}

void usage_book_pass(const fs::path& data_dir, const std::function<std::string()>& model_label) {
  // The lock spans reading, folding and writing, as two passes reading the same book would
  // otherwise each write it back without the other's requests.
  std::lock_guard guard(book_lock());
  Book book = read_usage_book(data_dir);
  const auto records = api::recent_requests().newest();
  // The label is asked for once per pass, so all requests folded in it are booked under the model
  // named at that moment, not at their own start.
  const std::string label = model_label ? model_label() : std::string();
  if (fold_requests(book, records, label) == 0) return;
  // A failed write leaves the old book; the next pass tries again with what it then holds.
  (void)write_file_atomic(usage_book_path(data_dir), usage_book_text(book));
}

void usage_book_loop(fs::path data_dir, std::function<std::string()> model_label) {
  for (;;) {
    // The sleep comes first, so nothing is folded during the first minute after the thread starts.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    usage_book_pass(data_dir, model_label);
  }
}

}  // namespace tavrin::service::page::usage
