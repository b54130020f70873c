// The control API's update upload, and the offer and the stop of a rollout.
#include "tavrin/service/updates/update_ops.hpp"

#include <filesystem>
#include <functional>

#include "tavrin/device/update_files.hpp"
#include "tavrin/ring/engine.hpp"
#include "tavrin/service/people/refusal.hpp"

namespace tavrin::service::updates {

namespace {

using people::Refusal;
using people::RefusalKind;

// The update's own failures (a file that does not check, no offer loaded) and a right the caller
// lacks, as the control API has answered them.
Refusal update_unmet(std::string text) {
  return Refusal{std::move(text), RefusalKind::failed_precondition};
}
Refusal update_forbidden(std::string text) {
  return Refusal{std::move(text), RefusalKind::permission_denied};
}

// An admin's upload checked on the blocking pool by `check`.
boost::asio::awaitable<api::Answer<api::LoadedUpdate>> load_checked(
    const UpdateRights& rights, std::function<Result<consensus::state::Offer>()> check) {
  auto admin = rights.is_admin();
  if (!admin) co_return std::unexpected(update_unmet(admin.error().message));
  if (!*admin) co_return std::unexpected(update_forbidden("only an admin loads an update"));
  auto checking = ring::run_on_engine(std::move(check));
  auto offer = co_await std::move(checking);
  if (!offer) co_return std::unexpected(update_unmet(offer.error().message));
  api::LoadedUpdate loaded{offer->version, offer->notes, 0, {}};
  for (const auto& f : offer->files) {
    loaded.targets.push_back(f.target);
    loaded.size += f.size;
  }
  co_return loaded;
}

}  // namespace

boost::asio::awaitable<api::Answer<api::LoadedUpdate>> load_update(UpdateRights rights,
                                                                   std::filesystem::path data,
                                                                   std::string file) {
  co_return co_await load_checked(rights, [data = std::move(data), body = std::move(file)] {
    return device::load_uploaded_update(data, body);
  });
}

boost::asio::awaitable<api::Answer<api::LoadedUpdate>> load_update_file(
    UpdateRights rights, std::filesystem::path data, std::filesystem::path file) {
  co_return co_await load_checked(rights, [data = std::move(data), file = std::move(file)] {
    return device::load_uploaded_file(data, file);
  });
}

boost::asio::awaitable<api::Answer<v1::SendUpdateResponse>> send_update(UpdateRights rights,
                                                                        std::filesystem::path data,
                                                                        std::uint32_t at_once) {
  auto admin = rights.is_admin();
  if (!admin) co_return std::unexpected(update_unmet(admin.error().message));
  if (!*admin) co_return std::unexpected(update_forbidden("only an admin sends an update"));
  auto offer = device::read_checked_offer(data, at_once);
  if (!offer) co_return std::unexpected(update_unmet(offer.error().message));
  consensus::state::Change change = consensus::state::change::OfferUpdate{std::move(*offer)};
  if (auto refused = co_await rights.run_change(std::move(change)))
    co_return std::unexpected(people::refusal_of(std::move(*refused)));
  // A second send needs a new load.
  std::error_code ec;
  std::filesystem::remove(device::checked_offer_path(data), ec);
  std::filesystem::remove(device::stop_path(data), ec);
  co_return v1::SendUpdateResponse{};
}

boost::asio::awaitable<api::Answer<v1::StopUpdateResponse>> stop_update(UpdateRights rights) {
  auto admin = rights.is_admin();
  if (!admin) co_return std::unexpected(update_unmet(admin.error().message));
  if (!*admin) co_return std::unexpected(update_forbidden("only an admin stops an update"));
  consensus::state::Change change = consensus::state::change::StopUpdate{};
  if (auto refused = co_await rights.run_change(std::move(change)))
    co_return std::unexpected(people::refusal_of(std::move(*refused)));
  co_return v1::StopUpdateResponse{};
}

}  // namespace tavrin::service::updates
