#pragma once
// The audit report for an organization's lawyer or an inspector: what personal data the cluster
// keeps and where, the administrators' changes, the tokens each member used, and two signatures,
// as the bytes of a PDF file made from the audit's two CSV texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"

namespace tavrin::accounts {

// The lines of a CSV text after its header line (a carriage return before a line feed is dropped,
// a final line feed makes no empty line).
std::vector<std::string_view> csv_data_lines(std::string_view text);
// At most three fields, cut at the first two commas; the last field loses its outer double quotes
// (and doubled quotes inside become one) when it has them.
std::vector<std::string> parse_csv_line(std::string_view line);

// The rows of the changes table: when (cut to minutes), by (cut to 10 bytes) and what.
std::vector<std::vector<std::string>> change_rows(std::string_view changes_csv);

struct TokenRow {
  std::string member;  // the whole member text
  std::uint64_t tokens = 0;
};
struct UsageSummary {
  std::vector<TokenRow> rows;     // the largest total first, ties in the members' byte order
  std::vector<std::string> days;  // the day of every counted line, in the text's order
};
UsageSummary read_usage(std::string_view usage_csv);

struct Period {
  std::string from;
  std::string to;
};
std::optional<Period> audit_period(std::string_view changes_csv, const UsageSummary& usage);

// The report; fails only when the fonts that are part of the program do not parse.
Result<std::string> write_audit_pdf(std::string_view changes_csv, std::string_view usage_csv,
                                    std::string_view organization, std::string_view made);

}  // namespace tavrin::accounts
