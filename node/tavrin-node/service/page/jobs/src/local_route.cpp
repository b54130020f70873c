// The blocking work of the own page's routes.
#include "tavrin/service/page/jobs/local_route.hpp"

#include <exception>

#include "tavrin/common/utf8.hpp"

namespace tavrin::service::page::jobs {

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
