// The guard of the own page's routes, and their blocking work.
#include "tavrin/service/page/jobs/page_route.hpp"

#include <exception>

#include "tavrin/api/guard.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin::service::page::jobs {

bool from_this_computer(const api::Request& request) { return api::is_local_request(request); }

boost::asio::awaitable<std::optional<api::Response>> this_computer_head(api::Request& request) {
  if (!from_this_computer(request)) co_return api::not_local();
  co_return std::nullopt;
}

boost::asio::awaitable<api::Response> on_blocking(const api::BlockingRunner& blocking,
                                                  std::function<api::Response()> work) {
  api::Response response = api::error_body(500, "the work did not finish");
  try {
    co_await blocking.run([&] { response = work(); });
  } catch (const std::exception& e) {
    response = api::error_body(500, lossy_utf8(e.what()));
  }
  co_return response;
}

}  // namespace tavrin::service::page::jobs
