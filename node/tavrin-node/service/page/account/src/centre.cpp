// The centre's calls, made by the node's outgoing client.
#include "tavrin/service/page/account/centre.hpp"

#include <cstdlib>

#include "tavrin/api/outgoing.hpp"

namespace tavrin::service::page::account {
namespace asio = boost::asio;

namespace {

// 16 MiB (16,777,216 bytes), handed to the client as the last of its four limits.
constexpr std::uint64_t kCentreAnswerMost = 16u << 20;

}  // namespace

CentreSettings CentreSettings::from_environment() {
  CentreSettings settings;
  // An empty variable counts as unset, so the default host stays.
  if (const char* host = std::getenv("TAVRIN_CENTRE"); host != nullptr && *host != '\0')
    settings.host = host;
  if (const char* ca = std::getenv("TAVRIN_CENTRE_CA"); ca != nullptr && *ca != '\0')
    settings.authorities = ca;
  return settings;
}

std::string unreachable_message(const CentreSettings& centre) {
  return centre.host + " cannot be reached. Check the internet and try again.";
}

// The settings are held by reference across the wait, so the caller must keep them alive until the
// call ends.
asio::awaitable<Result<CentreAnswer>> call_centre(const CentreSettings& centre, CentreCall call) {
  api::OutgoingRequest request;
  request.method = std::move(call.method);
  request.url = centre.base() + "/" + call.path;
  request.headers.emplace_back("Content-Type", "application/json");
  if (call.bearer) request.headers.emplace_back("Authorization", "Bearer " + *call.bearer);
  request.body = std::move(call.body);
  request.ca_file = centre.authorities;
  request.limits = {kConnectLimit, call.idle, call.whole, kCentreAnswerMost};
  auto answer = co_await api::call_outgoing(std::move(request));
  // An error here means no answer at all. A 401 or a 500 comes back as an ordinary answer, so
  // callers must look at the status themselves.
  if (!answer) co_return std::unexpected(answer.error().error());
  CentreAnswer out;
  out.status = answer->head.status;
  if (const auto* type = answer->head.header("content-type")) out.content_type = *type;
  out.body = std::move(answer->body);
  co_return out;
}

}  // namespace tavrin::service::page::account
