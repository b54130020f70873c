#pragma once
// The protocol handlers that the start-up registers: slot handlers that reach the service once it
// is built, the join handler, and the answer of a protocol whose feature this build lacks.
#include <memory>
#include <string>

#include "tavrin/network/router.hpp"
#include "tavrin/service/status/named.hpp"

namespace tavrin::service::root {

using status::SetOnce;
class NodeService;

inline constexpr std::uint64_t kCloseNotServed = 501;
inline constexpr std::uint64_t kCloseStarting = 503;
inline constexpr std::string_view kStartingReason = "the service is still starting";

// The shared slot through which a handler registered before the service exists reaches it.
using ServiceSlot = std::shared_ptr<SetOnce<std::weak_ptr<NodeService>>>;

// Closes every connection with 501 and "<protocol> is not served by this node yet".
class NotServedHandler : public network::ProtocolHandler {
 public:
  explicit NotServedHandler(std::string alpn) : alpn_(std::move(alpn)) {}
  network::Task<Result<void>> accept(network::Connection connection) override;
  std::string debug() const override { return "NotServed(" + alpn_ + ")"; }
  std::string reason() const { return alpn_ + " is not served by this node yet"; }

 private:
  std::string alpn_;
};

// A protocol whose handler needs the service: while the slot is empty the connection is closed
// with 503 and "the service is still starting"; afterwards the protocol's own answer runs.
// Its debug text is its type's name around the slot's: "TensorHandler(OnceCell(<uninit>))" while
// the service is not there yet, "TensorHandler(OnceCell((Weak)))" once it is.
class SlotHandler : public network::ProtocolHandler {
 public:
  SlotHandler(std::string alpn, ServiceSlot slot, std::string_view name = "SlotHandler")
      : alpn_(std::move(alpn)), name_(name), slot_(std::move(slot)) {}
  network::Task<Result<void>> accept(network::Connection connection) override;
  std::string debug() const override {
    return name_ + (slot_->filled() ? "(OnceCell((Weak)))" : "(OnceCell(<uninit>))");
  }

 protected:
  // Runs with the built service; the default answers that the feature is not built.
  virtual network::Task<Result<void>> serve(std::shared_ptr<NodeService> service,
                                            network::Connection connection);
  std::string alpn_;

 private:
  std::string name_;
  ServiceSlot slot_;
};

// "tavrin/join/1", open to devices that are not members: the joining concern's side of the join
// on the service's parts.
class JoinHandler : public SlotHandler {
 public:
  explicit JoinHandler(ServiceSlot slot);

 protected:
  network::Task<Result<void>> serve(std::shared_ptr<NodeService> service,
                                    network::Connection connection) override;
};

}  // namespace tavrin::service::root
