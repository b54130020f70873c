#pragma once
// The report setting ("report-to-centre" in the data directory) and the problem log.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/error.hpp"

namespace tavrin::device {

// The maker's report address that `report on` stores without --url.
inline constexpr const char* kCentreReportAddress = "https://centre.tavrin.app/console/report";

// With an address, writes it and a line feed as the whole file; without one, removes the file.
Result<void> write_report_setting(const std::filesystem::path& data_dir,
                                  const std::optional<std::string>& address);
// The stored address when it starts with "https://"; nothing otherwise, whatever went wrong.
std::optional<std::string> read_report_setting(const std::filesystem::path& data_dir);

// The problem log in the data directory, and the lock that its appends and its rewrites hold.
inline constexpr std::string_view kProblemsFile = "problems.jsonl";
inline constexpr std::string_view kProblemsLockFile = "problems.jsonl.lock";

// Installs the fatal-error hook that appends one JSON line per fatal error to "problems.jsonl".
void problem_log(const std::filesystem::path& data_dir, const std::string& platform);
// The line that the hook appends for a fatal error: {"at","kind","message","platform","version"},
// the message scrubbed.
std::string problem_line(const std::string& message, const std::string& platform,
                         long long at_unix_s);

// A problem text without what could tell who the person is: the user's folder name after "/home/",
// "/Users/", "\Users\" and "/data/user/" becomes "…", a word with "@" and "." becomes "[email]", an
// IPv4 address (the port after it kept) becomes "[ip]", and a run of 32 or more letters, digits,
// "-" and "_" with a letter and a digit among them (a key or a token) becomes "[secret]"; at most
// 500 characters.
std::string scrub_problem_text(std::string_view text);

}  // namespace tavrin::device
