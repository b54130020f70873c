#pragma once
// What the node's ports share: running a call on the service's executor, refusing a change while
// the Raft store is halted, and the makers of the ports that `node_api_ports` puts together.
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrin/service/root/ports.hpp"
#include "tavrin/service/root/service.hpp"

namespace tavrin::service::root {

// An empty answer, or the refusal.
template <class T>
Answer<T> answer_of(std::optional<Refusal> refused) {
  if (refused) return std::unexpected(std::move(*refused));
  return T{};
}

// Runs `work` on `executor` and gives its value back on the caller's executor; at once when the
// caller is there already.
template <class T>
boost::asio::awaitable<T> on_service(boost::asio::any_io_executor executor,
                                     boost::asio::awaitable<T> work) {
  if (executor == co_await boost::asio::this_coro::executor) co_return co_await std::move(work);
  // The value comes back through a shared slot: a stream, for one, cannot be made empty.
  auto slot = std::make_shared<std::optional<T>>();
  co_await boost::asio::co_spawn(
      executor,
      [slot, work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
        slot->emplace(co_await std::move(work));
      },
      boost::asio::use_awaitable);
  co_return std::move(**slot);
}

// The same for a coroutine function object, kept in this coroutine's frame while its work runs.
template <class Make>
auto on_service(boost::asio::any_io_executor executor, Make make) -> decltype(make()) {
  co_return co_await on_service(executor, make());
}

// A change of the cluster state on a computer whose Raft store halted (a full disk, say) cannot
// reach the log until the store works again, which it does by itself: it is refused at once, as
// unavailable, with the halt's text (which says what to do), before checks that read a state that
// may be old. Runs on the service's executor, where the Raft status is read.
template <class T>
boost::asio::awaitable<T> unless_store_halted(std::shared_ptr<NodeService> s,
                                              boost::asio::awaitable<T> work) {
  const auto& consensus = s->log.consensus;
  if (auto stale =
          consensus && consensus->cluster_log ? consensus->cluster_log->stale() : std::nullopt) {
    Refusal refused{std::move(*stale), RefusalKind::unavailable};
    if constexpr (std::is_same_v<T, std::optional<Refusal>>)
      co_return refused;
    else
      co_return std::unexpected(std::move(refused));
  }
  co_return co_await std::move(work);
}

// A change of the cluster's state: made on the service's executor, and refused at once while the
// Raft store is halted.
template <class T>
boost::asio::awaitable<T> change_on_service(const std::shared_ptr<NodeService>& s,
                                            boost::asio::awaitable<T> change) {
  return on_service(s->executor(), unless_store_halted(s, std::move(change)));
}

// The node's ports. Every operation that waits runs on the service's executor, where its state
// lives, and the caller resumes on its own; a stream is made for the caller's executor, on which
// it is read. The operations that do not wait read the service through the locks of its parts
// (the agreed state's copy, the named values), which any thread may take.
// `page` runs the knowledge search's worker.
std::shared_ptr<api::AskPort> node_ask_port(std::shared_ptr<NodeService> service,
                                            api::BlockingRunner page);
std::shared_ptr<api::ClusterPort> node_cluster_port(std::shared_ptr<NodeService> service,
                                                    std::shared_ptr<const LoopLag> lag);
std::shared_ptr<api::JoiningPort> node_joining_port(std::shared_ptr<NodeService> service);
std::shared_ptr<api::ModelsPort> node_models_port(std::shared_ptr<NodeService> service);
std::shared_ptr<api::UpdatesPort> node_updates_port(std::shared_ptr<NodeService> service);
std::shared_ptr<api::DevicePort> node_device_port(std::shared_ptr<NodeService> service);

}  // namespace tavrin::service::root
