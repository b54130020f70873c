#pragma once
// The cluster log as a concern that writes commands of its own uses it: the state as applied, the
// key that signs this device's commands, and the write of one command (through the leader when
// this device does not lead).
#include <memory>
#include <optional>
#include <string>

#include "tavrin/consensus/state/agreed.hpp"
#include "tavrin/consensus/state/command.hpp"
#include "tavrin/consensus/state/signing.hpp"
#include "tavrin/network/endpoint.hpp"

namespace tavrin::service::core {

class CommandLog {
 public:
  virtual ~CommandLog() = default;
  virtual std::shared_ptr<const consensus::state::Agreed> applied() const = 0;
  virtual const consensus::state::SigningKey& node_key() const = 0;
  // None when the command was written, else why not.
  virtual network::Task<std::optional<std::string>> write(consensus::state::Command command) = 0;
};

}  // namespace tavrin::service::core
