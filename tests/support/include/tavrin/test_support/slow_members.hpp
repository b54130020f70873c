#pragma once
// Members that run slowed by strace, and whether they agree as voters.
#include <chrono>
#include <string>
#include <vector>

#include "tavrin/test_support/serve_cluster.hpp"

namespace tavrin::test_support {

// The command before each member's `serve` that holds the system call `call` (or the calls of a
// comma-separated list) for `delay` every time it is made on one of `paths`: strace, as the
// tracee itself with the tracer beside it, so that the test's signals reach the member.
std::vector<std::string> strace_holding(const std::string& call, std::chrono::microseconds delay,
                                        const std::vector<std::string>& paths);

// Whether the cluster's members agree as `voters` voters: each one's last line about its Raft
// role says it leads or follows among that many voters, and one of them leads (read from what
// each has written).
bool one_leader_among(ServeCluster& cluster, int voters);

}  // namespace tavrin::test_support
