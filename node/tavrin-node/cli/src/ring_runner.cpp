/*
 * Holds one ring runner for the whole process behind a mutex; callers get a copy and run it
 * outside the lock.
 */
#include "tavrin/cli/ring_runner.hpp"

#include <mutex>

namespace tavrin::cli {
namespace {
std::mutex runner_mutex;
RingRunner& installed() {
  static RingRunner r;
  return r;
}
}  // namespace

void set_ring_runner(RingRunner runner) {
  std::lock_guard lock(runner_mutex);
  installed() = std::move(runner);
}

RingRunner ring_runner() {
  std::lock_guard lock(runner_mutex);
  return installed();
}

}  // namespace tavrin::cli
