// The control API's update upload.
#include "tavrin/service/node/update_ops.hpp"

#include <functional>

#include "on_pool.hpp"
#include "tavrin/service/node/authorize.hpp"
#include "tavrin/service/node/service.hpp"
#include "tavrin/service/people/refusal.hpp"
#include "tavrin/service/updates/update_files.hpp"

namespace tavrin::service::node {

// Turns an uploaded update file into the version, notes, targets and total size that the API
// answers with, for admins only. The caller is checked before the file is looked at, the file's
// work then runs on a pool while this coroutine waits, and every failure leaves as a refusal
// carrying its own text.
boost::asio::awaitable<api::Answer<api::LoadedUpdate>> load_update(NodeService& service,
                                                                   std::string file) {
  auto admin = authorize_caller(service);
  if (!admin) co_return std::unexpected(people::refusal_of_text(admin.error().message));
  if (!*admin) co_return std::unexpected(people::refusal_of_text("only an admin loads an update"));
  // The job owns its copy of the data path and the moved body, so nothing it reads belongs to this
  // coroutine.
  std::function<Result<consensus::state::Offer>()> work = [data = service.device.data,
                                                           body = std::move(file)] {
    return updates::load_uploaded_update(data, body);
  };
  auto checking = on_pool<consensus::state::Offer>({}, std::move(work));
  auto offer = co_await std::move(checking);
  if (!offer) co_return std::unexpected(people::refusal_of_text(offer.error().message));
  api::LoadedUpdate loaded{offer->version, offer->notes, 0, {}};
  // Two files of 10 and 20 bytes give two targets, in the offer's order, and a size of 30.
  for (const auto& f : offer->files) {
    loaded.targets.push_back(f.target);
    loaded.size += f.size;
  }
  co_return loaded;
}

}  // namespace tavrin::service::node
