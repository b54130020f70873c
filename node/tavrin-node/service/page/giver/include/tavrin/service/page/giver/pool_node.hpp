#pragma once
// The pool node: this same program started again on the folder "pool" of the data directory, with
// its own control API and listen addresses, its output appended to "pool/giver.log". It reads its
// standard input, a pipe this node never writes, and ends when that closes: when this node stops
// it, exits or dies.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tavrin/common/error.hpp"
#include "tavrin/platform/process.hpp"

namespace tavrin::service::page::giver {

// Where the pool node listens: its control API (on this computer) and its peers' address.
struct PoolAddresses {
  std::string api = "127.0.0.1:7601";
  std::string listen = "0.0.0.0:7701";
  // TAVRIN_GIVER_API and TAVRIN_GIVER_LISTEN over the defaults.
  static PoolAddresses from_environment();
};

std::filesystem::path pool_dir(const std::filesystem::path& data_dir);

// The giver's record of its pool node, one per node process.
class GiverSlot {
 public:
  GiverSlot(std::filesystem::path data_dir, PoolAddresses addresses);
  const std::filesystem::path& data_dir() const { return data_; }
  const PoolAddresses& addresses() const { return addresses_; }

  // Whether a recorded pool node still runs.
  bool running();
  // Starts a pool node unless one runs; the lock is held from the check to the record, so that two
  // starts at once start one. The error is the system's text.
  Result<void> start();
  // Ends the pool node, when there is one, and waits for it.
  void stop();

 private:
  bool running_locked();
  std::filesystem::path data_;
  PoolAddresses addresses_;
  std::mutex mutex_;
  std::optional<platform::ChildProcess> child_;
};

// The process-wide slot, set once by `resume_giver`; null before.
std::shared_ptr<GiverSlot> giver_settings();
// Sets it unless it is set; gives the slot that holds.
std::shared_ptr<GiverSlot> set_giver_settings(std::filesystem::path data_dir,
                                              PoolAddresses addresses);

bool pool_node_running(GiverSlot& slot);
Result<void> start_pool_node(GiverSlot& slot);
void stop_pool_node(GiverSlot& slot);

}  // namespace tavrin::service::page::giver
