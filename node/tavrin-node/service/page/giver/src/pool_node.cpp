// The pool node process: its start, its output's log, its status and its stop.
#include "tavrin/service/page/giver/pool_node.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>

#include "tavrin/device/budget.hpp"
#include "tavrin/platform/system_facts.hpp"
#include "tavrin/service/page/giver/settings.hpp"

namespace tavrin::service::page::giver {
namespace fs = std::filesystem;

namespace {

// Runs this same executable as a child process and keeps hold of it for the rest of the node. The
// slot's mutex guards the child record, while a second, process-wide lock guards the pointer to
// the slot itself. Starting prepares the folder and budget, spawns the child and hands its output
// to a detached thread that copies it to the log. Stopping takes the record out under the mutex
// and then ends the process outside it.
std::string setting(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::move(fallback);
}

// Appends the pool node's output to its log until the output ends. A log that cannot be opened
// takes nothing; the output is still read, so that the pool node never waits on a full pipe.
void append_output(platform::OutputPipe output, fs::path log) {
  // Append mode keeps the output of earlier runs in the same log.
  std::ofstream file(log, std::ios::binary | std::ios::app);
  std::uint8_t buffer[4096];
  for (;;) {
    std::size_t got = 0;
    if (output.read_some(buffer, sizeof buffer, got) || got == 0) return;
    if (file) {
      file.write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(got));
      // Flushed after each chunk, so that the log is current while the pool node still runs.
      file.flush();
    }
  }
}

std::mutex& slot_lock() {
  static std::mutex lock;
  return lock;
}
// Gives a reference to the shared pointer itself, so callers hold slot_lock() while they read or
// set it.
std::shared_ptr<GiverSlot>& the_slot() {
  static std::shared_ptr<GiverSlot> slot;
  return slot;
}

}  // namespace

PoolAddresses PoolAddresses::from_environment() {
  PoolAddresses defaults;
  // A variable that is set but empty counts as unset and leaves the default.
  return {setting("TAVRIN_GIVER_API", defaults.api),
          setting("TAVRIN_GIVER_LISTEN", defaults.listen)};
}

fs::path pool_dir(const fs::path& data_dir) { return data_dir / "pool"; }

GiverSlot::GiverSlot(fs::path data_dir, PoolAddresses addresses)
    : data_(std::move(data_dir)), addresses_(std::move(addresses)) {}

// The caller must hold mutex_. start() uses this and not running(), because std::mutex is not
// recursive and a second lock from the same thread would be undefined behaviour.
bool GiverSlot::running_locked() { return child_ && !child_->try_wait(); }

bool GiverSlot::running() {
  std::lock_guard guard(mutex_);
  return running_locked();
}

Result<void> GiverSlot::start() {
  std::lock_guard guard(mutex_);
  if (running_locked()) return {};
  auto program = platform::executable_path();
  if (!program) return fail("the path of this program cannot be found");
  const fs::path folder = pool_dir(data_);
  std::error_code ec;
  // The folder must exist before the budget and the log are written into it; one that is already
  // there is no error.
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  (void)device::write_budget(folder, giver_budget(data_));
  platform::SpawnOptions options;
  options.env = {"TAVRIN_GIVER=1"};
  options.error_output = platform::ErrorOutput::Output;
  auto child = platform::ChildProcess::spawn(
      program->string(),
      {"--data", folder.string(), "serve", "--api", addresses_.api, "--listen", addresses_.listen},
      options);
  if (!child) return fail("the giver did not start: " + child.error().message);
  // The thread owns the pipe and the path, so it needs nothing of the slot and may outlive it. The
  // output is taken before the child is moved into the record below.
  std::thread(append_output, child->take_output(), folder / "giver.log").detach();
  // A pool node recorded before has ended (none runs): its record goes.
  child_ = std::move(*child);
  return {};
}

void GiverSlot::stop() {
  std::optional<platform::ChildProcess> child;
  {
    std::lock_guard guard(mutex_);
    // Swapping under the lock leaves the record empty, so a second stop finds nothing to do, and
    // running() is not held up during the wait below.
    child.swap(child_);
  }
  if (!child) return;
  child->kill();
  child->close_stdin();
  // Returning only after the process has ended lets start_route remove the pool folder next.
  child->wait();
}

std::shared_ptr<GiverSlot> giver_settings() {
  std::lock_guard guard(slot_lock());
  // Returns a copy of the pointer, which keeps the slot alive for as long as a request uses it.
  return the_slot();
}

std::shared_ptr<GiverSlot> set_giver_settings(fs::path data_dir, PoolAddresses addresses) {
  std::lock_guard guard(slot_lock());
  // The first call wins: later ones get the existing slot and their arguments have no effect.
  if (!the_slot())
    the_slot() = std::make_shared<GiverSlot>(std::move(data_dir), std::move(addresses));
  return the_slot();
}

bool pool_node_running(GiverSlot& slot) { return slot.running(); }
Result<void> start_pool_node(GiverSlot& slot) { return slot.start(); }
void stop_pool_node(GiverSlot& slot) { slot.stop(); }

}  // namespace tavrin::service::page::giver
