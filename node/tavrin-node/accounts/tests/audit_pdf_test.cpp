// The audit report: reading the CSV texts, the period, the tokens table, and whole documents
// checked by qpdf and poppler when they are installed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <limits>

#include "tavrin/accounts/audit_pdf.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin::accounts;
using Fields = std::vector<std::string>;

TEST(AuditPdf, CsvLinesAndFields) {
  // The header is never data; CR is dropped only before LF; a final LF adds no line.
  EXPECT_EQ(csv_data_lines(""), std::vector<std::string_view>{});
  EXPECT_EQ(csv_data_lines("2026-01-01,a,1\n"), std::vector<std::string_view>{});
  EXPECT_EQ(csv_data_lines("h\r\na\r\n\nb\r"), (std::vector<std::string_view>{"a", "", "b\r"}));

  const std::pair<std::string_view, Fields> cases[] = {
      {"a,b,c,d", {"a", "b", "c,d"}},
      {"a,b", {"a", "b"}},
      {"", {""}},
      {R"(t,by,"say ""hi"", then go")", {"t", "by", R"(say "hi", then go)"}},
      {R"(t,by,"""")", {"t", "by", "\""}},
      {R"(t,by,"")", {"t", "by", ""}},
      {R"(t,by,")", {"t", "by", "\""}},
      {R"("a,b",c)", {"\"a", "b\"", "c"}},    // quotes are not read when cutting
      {R"(t,"by",x)", {"t", "\"by\"", "x"}},  // only the last field is unquoted
  };
  for (const auto& [line, fields] : cases) EXPECT_EQ(parse_csv_line(line), fields) << line;
}

TEST(AuditPdf, ChangeRowsCutWhenAndBy) {
  const std::string by(64, 'a');
  const std::string text =
      "2027-01-01,header,is not data\n"
      "2026-03-05T14:07:12+00:00," +
      by +
      ",added \"x\"\n"
      "2026-03,bob,\"a, b\"\n"
      "2026-03-05T14:07:12+00:00,a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9,one\n"
      "lonely\n";
  const std::vector<Fields> expected = {
      {"2026-03-05 14:07", "aaaaaaaaaa", "added \"x\""},
      {"2026-03", "bob", "a, b"},
      {"2026-03-05 14:07", "a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "one"},  // a cut inside é keeps it whole
      {"lonely", "", ""},
  };
  EXPECT_EQ(change_rows(text), expected);
}

TEST(AuditPdf, UsageTotalsAndOrder) {
  const auto usage = read_usage(
      "day,member,tokens\n"
      "2026-01-01,abc,+12\n"
      "2026-01-02,abc,-12\n"
      "2026-01-03,abc,12x\n"
      "2026-01-04,abc,\n"
      "2026-01-05,abc,+\n"
      "2026-01-06,abc\n"  // two fields: passed over
      "2026-01-07,b,5\n"
      "2026-01-08,a,5\n"
      "2026-01-09,big,18446744073709551615\n"
      "2026-01-10,big,1\n"
      "2026-01-11,over,18446744073709551616\n");
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  ASSERT_EQ(usage.rows.size(), 5u);
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"big", max}, {"abc", 12}, {"a", 5}, {"b", 5}, {"over", 0}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(usage.rows[i].member, expected[i].first);
    EXPECT_EQ(usage.rows[i].tokens, expected[i].second);
  }
  EXPECT_EQ(usage.days.size(), 10u);
  EXPECT_EQ(usage.days.front(), "2026-01-01");
  EXPECT_EQ(usage.days[5], "2026-01-07");
}

TEST(AuditPdf, Period) {
  const auto usage = read_usage("h\n2026-01-01,a,1\n2026-02-01,b,2\n2026-01-15,c,\n");
  const auto none = read_usage("h\n2026-01-01,a\n");
  struct Case {
    std::string_view changes;
    const UsageSummary* usage;
    std::optional<std::pair<std::string, std::string>> period;
  };
  const Case cases[] = {
      // Changes decide alone, cut to their dates.
      {"h\n2026-03-05T14:07:12+00:00,a,b\n2026-04-01T00:00:00+00:00,a,b\n",
       &usage,
       {{"2026-03-05", "2026-04-01"}}},
      // A short first field, or a cut inside a character, gives an empty date.
      {"h\n2026-03,a,b\n2026-03-0\xC3\xA9,a,b\n", &usage, {{"", ""}}},
      // No changes: the first and last counted days, whole.
      {"h\n", &usage, {{"2026-01-01", "2026-01-15"}}},
      {"", &none, std::nullopt},
  };
  for (const auto& c : cases) {
    auto period = audit_period(c.changes, *c.usage);
    ASSERT_EQ(period.has_value(), c.period.has_value()) << c.changes;
    if (period) {
      EXPECT_EQ(std::make_pair(period->from, period->to), *c.period) << c.changes;
    }
  }
}

namespace {

// What a program prints, and whether it exited with 0; none when it is not installed.
std::optional<std::pair<bool, std::string>> run(const std::string& program,
                                                const std::string& arguments) {
  if (std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) != 0)
    return std::nullopt;
  FILE* pipe = ::popen(fmt::format("{} {} 2>&1", program, arguments).c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  return std::make_pair(status == 0, out);
}

struct Checked {
  bool checked = false;  // qpdf or poppler looked at it
  std::string text;      // pdftotext's text, pages separated by form feeds
};

Checked check_pdf(const std::string& pdf) {
  tavrin::test_support::TempFolder folder;
  const auto file = folder / "report.pdf";
  std::ofstream(file, std::ios::binary) << pdf;
  Checked out;
  if (auto qpdf = run("qpdf", "--check " + file.string())) {
    out.checked = true;
    EXPECT_TRUE(qpdf->first) << qpdf->second;
    EXPECT_EQ(qpdf->second.find("WARNING"), std::string::npos) << qpdf->second;
  }
  if (auto fonts = run("pdffonts", file.string())) {
    out.checked = true;
    EXPECT_TRUE(fonts->first) << fonts->second;
    // Both fonts embedded as CFF OpenType CIDFonts with a ToUnicode map.
    for (const char* name : {"Inter ", "Inter-SemiBold "}) {
      const auto at = fonts->second.find(std::string("\n") + name);
      if (at == std::string::npos) {
        ADD_FAILURE() << name << "is not in\n" << fonts->second;
        continue;
      }
      const auto line = fonts->second.substr(at + 1, fonts->second.find('\n', at + 1) - at - 1);
      EXPECT_NE(line.find("CID Type 0C (OT)"), std::string::npos) << line;
      EXPECT_NE(line.find("Identity-H"), std::string::npos) << line;
      EXPECT_NE(line.find("yes no  yes"), std::string::npos)
          << line;  // embedded, not a subset, ToUnicode
    }
  }
  if (auto text = run("pdftotext", "-layout " + file.string() + " -")) {
    out.checked = true;
    EXPECT_TRUE(text->first) << text->second;
    EXPECT_EQ(text->second.find("Syntax"), std::string::npos) << text->second;
    out.text = text->second;
  }
  return out;
}

bool shows(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(AuditPdf, EmptyAuditMakesOnePage) {
  auto pdf = write_audit_pdf("", "", "", "5 Mar 2027, 14:07 UTC");
  ASSERT_TRUE(pdf) << pdf.error().message;
  EXPECT_TRUE(pdf->starts_with("%PDF-1.7"));
  EXPECT_TRUE(shows(*pdf, "/Count 1 "));
  auto checked = check_pdf(*pdf);
  if (!checked.checked) FAIL() << "neither qpdf nor poppler-utils is installed";
  if (checked.text.empty()) return;
  const std::string& text = checked.text;
  for (const char* part :
       {"This cluster \u00b7 TAVRIN", "Personal data in the AI cluster",
        "Nothing is in the audit yet. Made 5 Mar 2027, 14:07 UTC on this computer.",
        "1 \u00b7 What the cluster keeps, and where", "the latest 10 000 changes",
        "2 \u00b7 Administrators' changes (0)", "3 \u00b7 Tokens used, by member (0)",
        "4 \u00b7 Signatures", "Prepared by, an administrator",
        "Checked by, the organization's lawyer", "Date", "1 of 1"})
    EXPECT_TRUE(shows(text, part)) << part << "\n" << text;
  size_t none = 0;
  for (auto at = text.find("None in this period."); at != std::string::npos;
       at = text.find("None in this period.", at + 1))
    ++none;
  EXPECT_EQ(none, 2u);
}

TEST(AuditPdf, ChangesAndTokensOverSeveralPages) {
  std::string changes = "when,by,what\n";
  for (int i = 0; i < 60; ++i)
    changes += fmt::format(
        "2026-03-{:02}T14:07:12+00:00,{},\"renamed the cluster to \"\"Office {}\"\"\"\n",
        i % 28 + 1, std::string(64, 'c'), i);
  const std::string usage =
      "day,member,tokens\n2026-01-01,zzzzzzzzzzzzzzzz,+7\n2026-01-02,alice,12\n";
  auto pdf = write_audit_pdf(changes, usage, "Acme GmbH", "5 Mar 2027, 14:07 UTC");
  ASSERT_TRUE(pdf) << pdf.error().message;
  auto checked = check_pdf(*pdf);
  if (checked.text.empty()) FAIL() << "pdftotext is not installed";
  const std::string& text = checked.text;
  EXPECT_TRUE(shows(text, "Acme GmbH \u00b7 TAVRIN")) << text;
  EXPECT_TRUE(shows(
      text, "From 2026-03-01 to 2026-03-04 (UTC). Made 5 Mar 2027, 14:07 UTC on this computer."))
      << text;
  EXPECT_TRUE(shows(text, "(60)")) << text;
  EXPECT_TRUE(shows(text, "renamed the cluster to \"Office 59\"")) << text;
  EXPECT_TRUE(shows(text, "2026-03-05 14:07")) << text;
  EXPECT_TRUE(shows(text, "cccccccccc ")) << text;
  EXPECT_FALSE(shows(text, "ccccccccccc")) << text;  // BY is cut to 10
  // The tokens table: the larger total first, the member cut to 10 bytes.
  const auto alice = text.find("alice"), z = text.find("zzzzzzzzzz ");
  ASSERT_NE(alice, std::string::npos);
  ASSERT_NE(z, std::string::npos);
  EXPECT_LT(alice, z);
  EXPECT_FALSE(shows(text, "zzzzzzzzzzz"));
  // Every page is numbered "n of N".
  std::size_t pages = 1;
  for (char c : text) pages += c == '\f';
  --pages;  // pdftotext ends the last page with a form feed too
  ASSERT_GE(pages, 2u);
  for (std::size_t n = 1; n <= pages; ++n)
    EXPECT_TRUE(shows(text, fmt::format("{} of {}", n, pages))) << n;
}
