/*
 * Reduces free-form answers to comparable strings and picks the answer whose string occurs most
 * often. The vote takes each answer's last number as its string, or the words of its last
 * non-blank line when no number is found. A separate helper builds the single-path requests whose
 * answers can be compared this way, spreading them over the heads in turn. Nothing is shared
 * between calls.
 */
#include "tavrin/service/ask/compare.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavrin::service::ask {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The run as a number: it needs a digit; its trailing dots go.
std::optional<std::string> number_of(std::string run) {
  bool digit = false;
  for (char c : run) digit = digit || is_digit(c);
  if (!digit) return std::nullopt;
  while (!run.empty() && run.back() == '.') run.pop_back();
  return run;
}

std::string last_line_words(std::string_view text) {
  std::string_view chosen;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A later non-blank line replaces an earlier one; the break leaves only the character loop.
    for (char c : line)
      if (!is_blank(c)) {
        chosen = line;
        break;
      }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (char c : chosen) {
    if (is_blank(c)) {
      flush();
      continue;
    }
    word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  flush();
  return out;
}

}  // namespace

// The last run holding a digit wins: "It costs 12.50, or 3." gives "3". Numbers are compared as
// text, so "3" and "3.0" stay different.
std::string comparison_form(std::string_view text) {
  std::optional<std::string> current;
  std::optional<std::string> run;  // open while set
  auto close = [&] {
    if (!run) return;
    if (auto n = number_of(std::move(*run))) current = std::move(n);
    run.reset();
  };
  for (char c : text) {
    if (!run) {
      if (is_digit(c) || c == '-') run = std::string(1, c);
      continue;  // a dot with no run open is skipped, like any other character
    }
    if (is_digit(c) || c == '.') {
      *run += c;
      continue;
    }
    // The closing "-" does not open a new run, so "5-3" ends as "3", not "-3".
    close();  // a "-" or any other character closes the run and belongs to none
  }
  close();
  if (current) return *current;
  return last_line_words(text);
}

std::optional<Vote> vote(std::span<const std::string> answers) {
  if (answers.empty()) return std::nullopt;
  std::vector<std::string> forms;
  forms.reserve(answers.size());
  for (const auto& a : answers) forms.push_back(comparison_form(a));
  std::size_t best = 0;
  std::uint64_t best_count = 0;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    std::uint64_t count = 0;
    for (const auto& f : forms) count += f == forms[i] ? 1 : 0;
    // Strictly greater, so a tie goes to the earliest answer: forms 4, 5, 5, 4 choose index 0 with
    // 2 agreed.
    if (count > best_count) {
      best = i;
      best_count = count;
    }
  }
  const auto agreed = static_cast<std::uint32_t>(std::min<std::uint64_t>(best_count, UINT32_MAX));
  return Vote{answers[best], agreed};
}

PathRequest path_request(const v1::AskRequest& request, std::span<const NodeId> heads,
                         float temperature, std::size_t i) {
  // The heads must not be empty, as the modulo would divide by zero. With three heads, path 4 goes
  // to heads[1].
  PathRequest out{heads[i % heads.size()], request};
  out.request.seed = request.seed + static_cast<std::uint64_t>(i) + 1;  // unsigned: wraps
  out.request.paths = 1;
  out.request.temperature = temperature;
  return out;
}

}  // namespace tavrin::service::ask
