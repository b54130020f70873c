#pragma once
// The router: hands each incoming connection to the handler registered for its protocol.
#include <map>
#include <memory>
#include <string>

#include "tavrin/network/endpoint.hpp"

namespace tavrin::network {

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Serves one connection whose peer node id the endpoint has proven.
  virtual Task<Result<void>> accept(Connection connection) = 0;
  // Called once when the router stops; finishes when the handler has stopped.
  virtual Task<void> shutdown() { co_return; }
  virtual std::string debug() const = 0;
};

class Router {
 public:
  explicit Router(std::shared_ptr<Endpoint> endpoint);
  ~Router();

  // Registers a handler; the endpoint then accepts the protocol. Register before spawn().
  Router& add(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
  // Starts accepting on the endpoint's executor.
  void spawn();
  // Stops accepting, shuts every handler down and closes the endpoint.
  Task<void> shutdown();

  const std::shared_ptr<Endpoint>& endpoint() const { return endpoint_; }

  struct State;

 private:
  std::shared_ptr<Endpoint> endpoint_;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::network
