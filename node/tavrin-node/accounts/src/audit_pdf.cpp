// The audit report: reads the two CSV texts and lays the document out with the report writer.
#include "tavrin/accounts/audit_pdf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "tavrin/accounts/report_writer.hpp"
#include "tavrin/common/whole_numbers.hpp"

namespace tavrin::accounts {
namespace {

// In UTF-8 each byte after a character's first has the form 10xxxxxx. In "é", C3 A9, a cut before
// A9 is inside the character. A cut at the end of the text never is.
bool is_cut_inside_character(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// The first n bytes, or the whole text when it is no longer or the cut would split a character.
std::string first_bytes(std::string_view text, std::size_t n) {
  if (text.size() <= n || is_cut_inside_character(text, n)) return std::string(text);
  return std::string(text.substr(0, n));
}

// The first 10 bytes as the date; empty when the text is shorter or the cut splits a character.
std::string date_of(std::string_view text) {
  if (text.size() < 10 || is_cut_inside_character(text, 10)) return {};
  return std::string(text.substr(0, 10));
}

constexpr float kSmall = 8;
// Where the cursor is put when a signature block has to open a new page.
constexpr float kSignatureCursor = 742;

// Draws two rules, for the name and the date, with a small label under each. The block moves down
// 44 to the rules and 12 more to the labels, 56 in all, which the 60 tested here covers, so rules
// and labels stay on one page.
void signature_block(ReportWriter& w, std::string_view label) {
  if (w.cursor() - 60 < kBottomLimit) {
    w.new_page();
    w.set_cursor(kSignatureCursor);
  } else {
    w.move_down(44);
  }
  // The gray comes before the rectangles and the fill after them: rule only adds to the path, and
  // one fill paints both.
  w.fill_gray(0.6f);
  w.rule(kLeftMargin, w.cursor(), 220);
  w.rule(316, w.cursor(), 120);
  w.fill();
  w.move_down(12);
  w.draw_line(kLeftMargin, label, kSmall, FontStyle::Regular, 0.45f);
  w.draw_line(316, "Date", kSmall, FontStyle::Regular, 0.45f);
}

}  // namespace

// The lines are views into the text, so the text must outlive them. Blank lines are kept, and a
// last line without a line feed still counts.
std::vector<std::string_view> csv_data_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  bool header = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // The first line finds header true and is passed over; the exchange leaves it false for the
    // rest.
    if (!std::exchange(header, false)) lines.push_back(line);
  }
  return lines;
}

// Cuts at the first two commas only, so the third field keeps its own commas: "a,b,c,d" gives "a",
// "b" and "c,d". The result holds one to three fields, and even an empty line gives one, which
// lets audit_period take field 0 unchecked.
std::vector<std::string> parse_csv_line(std::string_view line) {
  std::vector<std::string> fields;
  for (int i = 0; i < 2; ++i) {
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) break;
    fields.emplace_back(line.substr(0, comma));
    line.remove_prefix(comma + 1);
  }
  std::string last(line);
  // With a length of at least 2, a lone quote is not taken for both the opening and the closing
  // one.
  if (last.size() >= 2 && last.front() == '"' && last.back() == '"') {
    std::string inner;
    for (std::size_t i = 1; i + 1 < last.size(); ++i) {
      inner += last[i];
      // A doubled quote is added once and its second half skipped. The bound i + 2 keeps the
      // closing quote out of a pair: for """" the quote at 1 is added, the one at 2 skipped, and
      // the result is a single quote.
      if (last[i] == '"' && i + 2 < last.size() && last[i + 1] == '"') ++i;
    }
    last = std::move(inner);
  }
  fields.push_back(std::move(last));
  return fields;
}

std::vector<std::vector<std::string>> change_rows(std::string_view changes_csv) {
  std::vector<std::vector<std::string>> rows;
  for (std::string_view line : csv_data_lines(changes_csv)) {
    // A quoted line break splits a change: the parts with fewer fields show empty cells.
    auto fields = parse_csv_line(line);
    fields.resize(3);
    // Sixteen bytes reach the minute: "2026-03-05T14:07:12+00:00" becomes "2026-03-05T14:07", then
    // "2026-03-05 14:07".
    std::string when = first_bytes(fields[0], 16);
    std::ranges::replace(when, 'T', ' ');
    rows.push_back({std::move(when), first_bytes(fields[1], 10), std::move(fields[2])});
  }
  return rows;
}

// Adds up the tokens for each member over all days. The days list gets one entry for each counted
// line, so a day with three members appears three times.
UsageSummary read_usage(std::string_view usage_csv) {
  UsageSummary out;
  std::map<std::string, std::uint64_t> totals;  // in the members' byte order
  for (std::string_view line : csv_data_lines(usage_csv)) {
    auto fields = parse_csv_line(line);
    // A line with fewer fields adds neither tokens nor a day.
    if (fields.size() != 3) continue;
    // A new member starts at 0 here, so one whose number cannot be read still gets a row.
    auto& total = totals[fields[1]];
    total = saturating_add(total, plus_decimal_or_zero(fields[2]));
    out.days.push_back(std::move(fields[0]));
  }
  for (auto& [member, tokens] : totals) out.rows.push_back({member, tokens});
  // Largest total first. The stable sort leaves equal totals in the map's byte order: "a" with 5
  // stays before "b" with 5.
  std::ranges::stable_sort(
      out.rows, [](const TokenRow& a, const TokenRow& b) { return a.tokens > b.tokens; });
  return out;
}

// Takes the first and last line as they stand and compares no dates, so the texts must already be
// in time order. Usage days count only when there are no changes at all.
std::optional<Period> audit_period(std::string_view changes_csv, const UsageSummary& usage) {
  const auto changes = csv_data_lines(changes_csv);
  if (!changes.empty())
    return Period{date_of(parse_csv_line(changes.front())[0]),
                  date_of(parse_csv_line(changes.back())[0])};
  if (!usage.days.empty()) return Period{usage.days.front(), usage.days.back()};
  return std::nullopt;
}

// Reads both texts before drawing, because the section headings show the row counts. The error
// passed on here comes from making the writer, when a font cannot be read.
Result<std::string> write_audit_pdf(std::string_view changes_csv, std::string_view usage_csv,
                                    std::string_view organization, std::string_view made) {
  auto made_writer = ReportWriter::make();
  if (!made_writer) return std::unexpected(made_writer.error());
  ReportWriter& w = *made_writer;
  const auto changes = change_rows(changes_csv);
  const auto usage = read_usage(usage_csv);

  w.move_down(4);
  w.draw_line(kLeftMargin,
              fmt::format("{} \u00b7 TAVRIN", organization.empty() ? "This cluster" : organization),
              kSmall, FontStyle::SemiBold, 0.45f);
  w.move_down(26);
  w.draw_line(kLeftMargin, "Personal data in the AI cluster", 20, FontStyle::SemiBold, 0.05f);
  if (auto period = audit_period(changes_csv, usage))
    w.paragraph(fmt::format("From {} to {} (UTC). Made {} on this computer.", period->from,
                            period->to, made),
                0.3f);
  else
    w.paragraph(fmt::format("Nothing is in the audit yet. Made {} on this computer.", made), 0.3f);

  w.heading("1 \u00b7 What the cluster keeps, and where");
  for (const char* text : {
           "The cluster runs on the organization's own computers. Its log, the audit and the usage "
           "below are kept on "
           "every administrator's computer; nothing is sent to Tavrin or to any other service.",
           "What a person asks and what the AI answers stay on that person's own device. The log "
           "holds no "
           "conversation: no question, no answer, no file.",
           "The audit keeps who changed what and when, and how many tokens each member used each "
           "day: the latest "
           "10 000 changes and 400 days of usage.",
           "Every change is signed by an administrator's device and checked by every computer of "
           "the cluster.",
       }) {
    w.paragraph(text, 0.15f);
    w.move_down(4);
  }

  w.heading(fmt::format("2 \u00b7 Administrators' changes ({})", changes.size()));
  if (changes.empty()) {
    w.paragraph("None in this period.", 0.3f);
  } else {
    // Each pair is an offset from the left margin and a width for wrapping. 0 + 92 ends 4 before
    // the column at 96, and 96 + 70 ends 4 before the one at 170, so wrapped texts keep a gap.
    const TableColumn columns[] = {{0, 92}, {96, 70}, {170, 313}};
    const std::string headers[] = {"WHEN (UTC)", "BY", "WHAT"};
    w.table(columns, headers, changes);
  }

  w.heading(fmt::format("3 \u00b7 Tokens used, by member ({})", usage.rows.size()));
  if (usage.rows.empty()) {
    w.paragraph("None in this period.", 0.3f);
  } else {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(usage.rows.size());
    // The id is cut only for display. The totals were made by full id, so two members with the
    // same first ten bytes keep separate rows.
    for (const auto& row : usage.rows)
      rows.push_back({first_bytes(row.member, 10), fmt::format("{}", row.tokens)});
    const TableColumn columns[] = {{0, 140}, {150, 120}};
    const std::string headers[] = {"MEMBER", "TOKENS"};
    w.table(columns, headers, rows);
  }

  w.heading("4 \u00b7 Signatures");
  w.paragraph(
      "A summary of what this cluster can check by itself, not legal advice. The organization's "
      "lawyer reads and "
      "signs it.",
      0.3f);
  signature_block(w, "Prepared by, an administrator");
  signature_block(w, "Checked by, the organization's lawyer");
  // finish uses the writer up, hence the move.
  return std::move(w).finish();
}

}  // namespace tavrin::accounts
