#pragma once
// `ClusterPort`: the cluster's state and its watch, its people, policy, groups and API keys, the
// audit and usage, the measurements, the recovery file and this device's metrics page. Every
// implementer gives the state, the watch, a member's removal, the metrics and the key checks; the
// other operations answer a device of no cluster by default.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavrin/v1/cluster.hpp"
#include "tavrin/v1/service.hpp"

#include "tavrin/api/port.hpp"

namespace tavrin::api {

// The cluster's events as they happen: one response for each thing the node learns from now on.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // The next response, waiting for it; none once the node stopped.
  virtual boost::asio::awaitable<std::optional<v1::WatchClusterResponse>> next() = 0;
};

// A key of the cluster as the access guard checks it: its name, when it ends (Unix milliseconds;
// 0: never), the addresses it may be used from (empty: anywhere) and the key's SHA-256 in
// lower-case hexadecimal, by which the usage book names it.
struct ApiKeyRecord {
  std::string name;
  std::int64_t ends_ms = 0;
  std::vector<std::string> from;
  std::string hash;
  friend bool operator==(const ApiKeyRecord&, const ApiKeyRecord&) = default;
};

class ClusterPort {
 public:
  virtual ~ClusterPort() = default;

  virtual Later<v1::GetClusterResponse> get_cluster() = 0;
  virtual boost::asio::awaitable<std::unique_ptr<WatchStream>> watch_cluster() = 0;
  virtual Later<v1::RemoveMemberResponse> remove_member(v1::RemoveMemberRequest request) = 0;
  // This device's "/metrics" page; it cannot fail.
  virtual boost::asio::awaitable<std::string> metrics() = 0;
  // Whether a presented text is a key of the cluster (compared by its SHA-256), and the record of
  // the key it matches.
  virtual bool is_api_key(std::string_view key) const = 0;
  virtual std::optional<ApiKeyRecord> check_api_key(std::string_view key) const = 0;

  // Operations with a default answer.
  virtual Later<v1::UpdateClusterResponse> update_cluster(v1::UpdateClusterRequest request);
  virtual Later<v1::SetPersonResponse> set_person(v1::SetPersonRequest request);
  virtual Later<v1::SetPolicyResponse> set_policy(v1::SetPolicyRequest request);
  virtual Later<v1::SetGroupResponse> set_group(v1::SetGroupRequest request);
  virtual Later<v1::SetApiNetworkResponse> set_api_network(v1::SetApiNetworkRequest request);
  // The answer carries the new key's text, shown this once.
  virtual Later<v1::CreateKeyResponse> create_key(v1::CreateKeyRequest request);
  virtual Later<v1::RevokeKeyResponse> revoke_key(v1::RevokeKeyRequest request);
  // The recovery file: the cluster key sealed with a password.
  virtual Later<v1::SaveRecoveryResponse> save_recovery(v1::SaveRecoveryRequest request);
  // The cluster's audit entries and usage as CSV texts, and the audit report as PDF bytes.
  virtual Answer<v1::GetAuditResponse> get_audit();
  virtual Answer<std::string> audit_report();
  virtual Later<v1::GiveTokensResponse> give_tokens(v1::GiveTokensRequest request);
  virtual Later<v1::AskForMoreResponse> ask_for_more(v1::AskForMoreRequest request);
  virtual Later<v1::MeasureAllResponse> measure_all();
  virtual Later<v1::DismissRequestResponse> dismiss_request(v1::DismissRequestRequest request);
};

}  // namespace tavrin::api
