#pragma once
// The `ring` command: one node of a ring opened by hand, without the node service. The node
// given a prompt is the head: it answers on standard output and reports its speed on standard
// error; every other node serves its windows until it is stopped.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/ring/head.hpp"
#include "tavrin/ring/plan.hpp"

namespace tavrin::ring {

// Binds the node's endpoint with its key and relays, and feeds its connections to a queue.
Task<Result<std::shared_ptr<EndpointBundle>>> open_ring_endpoint(const RingSettings& settings);
// Starts the engine with the head's windows and builds the head's handle.
Task<Result<RingHandlePtr>> start_ring_head(const RingSettings& settings,
                                            std::shared_ptr<EndpointBundle> endpoint);
// The head for one prompt; the answer goes to standard output as it grows.
Task<Result<HeadResult>> run_ring_head(RingSettings settings);
// A node that is not the head: serves until stopped.
Task<Result<void>> run_ring_node(RingSettings settings);

struct ParallelOutcome {
  std::vector<HeadResult> results;
  std::chrono::nanoseconds elapsed{0};
  std::chrono::milliseconds over{0};  // the time the copies arrived over
};
// `count` copies of the prompt, arriving evenly over `over` (all at once for 0).
Task<Result<ParallelOutcome>> run_parallel_head(RingSettings settings, std::uint64_t count,
                                                std::chrono::milliseconds over = {});
// The results in prompt order, or the first error in prompt order.
Result<std::vector<HeadResult>> collect_head_results(std::vector<Result<HeadResult>> results);

// The report lines (each ending with a line break) of one answer and of parallel answers.
std::string head_report(const HeadResult& result);
std::string parallel_report(const ParallelOutcome& outcome);
// The time to first token that `percent` of the answers are within (the nearest rank); 0 for none.
std::chrono::nanoseconds first_token_percentile(const std::vector<HeadResult>& results,
                                                unsigned percent);

// The command's body: a node that serves its windows until it is stopped or, given a prompt, the
// head, which sends `copies` copies of the prompt, arriving evenly over `over` (at once for 0).
[[nodiscard]] Result<void> run_ring_command(RingSettings settings, std::uint64_t copies,
                                            std::chrono::milliseconds over = {});

}  // namespace tavrin::ring
