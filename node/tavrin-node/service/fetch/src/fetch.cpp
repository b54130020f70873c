// The fetches' concern: the checked files of the runs' windows.
#include "tavrin/service/fetch/fetch.hpp"

#include <utility>

#include "tavrin/service/fetch/model_file.hpp"

namespace tavrin::service::fetch {

boost::asio::awaitable<Result<std::filesystem::path>> Fetch::ready_model(
    Bytes hash, std::vector<LayerWindow> windows, v1::PlacementPlan plan,
    boost::asio::any_io_executor blocking) {
  co_return co_await ready_model_file(parts_, std::move(hash), std::move(windows), std::move(plan),
                                      std::move(blocking));
}

}  // namespace tavrin::service::fetch
