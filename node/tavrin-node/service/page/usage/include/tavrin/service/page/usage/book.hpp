#pragma once
// The usage book: per local calendar day, the requests of the node's list of recent requests by
// API key (its SHA-256, never the key) and model: how many, how many failed, and the tokens in
// and out. One file, "usage/usage-days.json", folded into once a minute by a thread of its own.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tavrin/api/recent_requests.hpp"

namespace tavrin::service::page::usage {

struct Tally {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  Tally& operator+=(const Tally& other);
  friend bool operator==(const Tally&, const Tally&) = default;
};

// Entry names are the key text, a TAB and the model label.
using DayMap = std::map<std::string, Tally>;

struct Book {
  std::map<std::string, DayMap> days;  // by day text "%Y-%m-%d", earliest first
  std::int64_t last_at = 0;            // the start of the newest request folded, Unix ms
  std::set<std::string> last_seen;     // the marks of the folded requests that started then
  friend bool operator==(const Book&, const Book&) = default;
};

inline constexpr std::size_t kMostDays = 400;

// The book's file in the data directory.
std::filesystem::path usage_book_path(const std::filesystem::path& data_dir);
// The book on disk; anything missing or damaged reads as the empty book. Keys of an older book
// that are a key's text are replaced by its hash (tallies that then coincide are added up).
Book read_usage_book(const std::filesystem::path& data_dir);
// The compact JSON text of the book, as the file holds it.
std::string usage_book_text(const Book& book);

// The local calendar day of a moment (Unix ms) as "%Y-%m-%d".
std::string local_day(std::int64_t unix_ms);

// Folds the new records into the book under `label`; the number of records it kept. The local
// day of a moment comes from `day_of`.
std::size_t fold_requests(Book& book, const std::vector<api::RequestRecord>& records,
                          const std::string& label,
                          const std::function<std::string(std::int64_t)>& day_of = local_day);

// One pass: reads the book, folds the list of recent requests in and writes the book back when it
// kept any. Under the book's process-wide lock.
void usage_book_pass(const std::filesystem::path& data_dir,
                     const std::function<std::string()>& model_label);

// The thread's body: a pass every 60 seconds, for ever.
[[noreturn]] void usage_book_loop(std::filesystem::path data_dir,
                                  std::function<std::string()> model_label);

}  // namespace tavrin::service::page::usage
