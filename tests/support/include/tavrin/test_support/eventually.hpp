#pragma once
// Waiting in a test for what other processes bring about: the condition polled, with a bound.
#include <chrono>
#include <thread>

namespace tavrin::test_support {

// True once `holds()` does, looking every `every`; false when `limit` passed first (it is asked
// once more at the end, so that a condition met just as time ran out still counts).
template <class Pred>
bool eventually(Pred holds, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    if (holds()) return true;
    std::this_thread::sleep_for(every);
  }
  return holds();
}

}  // namespace tavrin::test_support
