#pragma once
// The centre's calls over the node's outgoing client: one connection per call to "https://" + host
// + "/api/v1/" + path, the server's certificate checked against the system's authorities and the
// extra ones of the setting, a limit on connecting and one on every read and write, so that a
// centre that accepts a call and then falls silent ends it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavrin/common/error.hpp"

namespace tavrin::service::page::account {

struct CentreSettings {
  std::string host = "centre.tavrin.app";  // a name, or "name:port"
  std::filesystem::path authorities;       // a PEM file trusted beside the system's (empty: none)
  // TAVRIN_CENTRE and TAVRIN_CENTRE_CA over the defaults.
  static CentreSettings from_environment();
  std::string base() const { return "https://" + host + "/api/v1"; }
};

inline constexpr std::chrono::seconds kConnectLimit{15};
inline constexpr std::chrono::seconds kIdleLimit{60};

struct CentreCall {
  std::string method = "GET";  // as the request line writes it
  std::string path;            // after "/api/v1/", each segment already encoded
  std::optional<std::string> bearer;
  std::optional<std::string> body;  // none: no body at all
  std::chrono::seconds idle = kIdleLimit;
  // A limit on the whole call, when it has one.
  std::optional<std::chrono::seconds> whole;
};

struct CentreAnswer {
  unsigned status = 0;
  std::optional<std::string> content_type;
  std::string body;
};

// The answer, or the client's text when there was none.
boost::asio::awaitable<Result<CentreAnswer>> call_centre(const CentreSettings& centre,
                                                         CentreCall call);

// "<host> cannot be reached. Check the internet and try again."
std::string unreachable_message(const CentreSettings& centre);

}  // namespace tavrin::service::page::account
