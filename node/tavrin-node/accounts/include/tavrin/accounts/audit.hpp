#pragma once
// The audit of an organization's cluster as CSV texts, and the audit report for an inspector.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/apply.hpp"

namespace tavrin::accounts {

struct AuditEntry {
  std::int64_t unix_ms = 0;
  std::string by;
  std::string what;
};
// day (Unix ms / 86,400,000) -> member id -> tokens
using UsageBook = std::map<std::uint64_t, std::map<std::string, std::uint64_t>>;

// RFC 3339 in UTC with "+00:00" and milliseconds only when not zero; empty outside the calendar.
std::string rfc3339_ms(std::int64_t unix_ms);
std::string changes_csv_text(const std::vector<AuditEntry>& entries);
std::string usage_csv_text(const UsageBook& usage);
// "5 Mar 2025, 14:07 UTC".
std::string report_time_text(std::int64_t unix_s);
// The same text of the wall clock's current second (empty when the calendar cannot hold it).
std::string report_time_now();

// What a device that is not an administrator shows: its own entries and those that name it.
void narrow_audit_view(const std::string& own_id_hex, std::vector<AuditEntry>& entries,
                       UsageBook& usage);

// The two CSV texts of the audit from a private copy of the cluster state: the whole audit when
// this device's member is an administrator, else only what concerns this device.
struct AuditCsv {
  std::string changes_csv;
  std::string usage_csv;
};
AuditCsv audit_csv_view(const consensus::state::Agreed& state, const std::string& own_id_hex,
                        const std::optional<ClusterId>& cluster_key,
                        const consensus::state::ApplyServices& services = {});

// The audit report (PDF bytes) of both CSV texts, made now; the organization's name may be empty.
Result<std::string> audit_report_pdf(const AuditCsv& audit, std::string_view organization);

}  // namespace tavrin::accounts
