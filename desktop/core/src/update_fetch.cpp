// One GET over plain HTTP or HTTPS for the self-update, with a time limit and a size limit.
#include <fmt/format.h>

#include "tavrin/api/outgoing.hpp"
#include "tavrin/desktop/core/self_update.hpp"
#include "tavrin/desktop/core/settings.hpp"

namespace tavrin::desktop::core {

Result<FetchAnswer> fetch_url(const std::string& url, std::chrono::seconds limit, std::size_t most,
                              std::string_view accept) {
  api::OutgoingRequest request;
  request.url = url;
  request.headers = {
      {"User-Agent", fmt::format("{}/{}", app_settings().program_name, app_settings().version)},
      {"Accept", std::string(accept)},
      {"Connection", "close"}};
  request.limits = {limit, limit, limit, most};
  auto answer = api::call_outgoing_blocking(std::move(request));
  if (!answer) return std::unexpected(answer.error().error());
  return FetchAnswer{answer->head.status, std::move(answer->body)};
}

}  // namespace tavrin::desktop::core
