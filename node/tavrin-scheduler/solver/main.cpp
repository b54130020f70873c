// The solver's helper process: one solve request on standard input, its result on standard output.
// Its own clock ends it at the request's limit and grace, should the solver not stop by then.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tavrin/scheduler/mip_helper.hpp"

namespace {

using namespace tavrin;

// A request a little larger than the largest program the wire allows is refused unread.
constexpr std::size_t kMaxRequestBytes = std::size_t{scheduler::kMaxWireCount} * 80;

}  // namespace

int main() {
  Bytes request;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, stdin);
    if (got == 0) break;
    if (request.size() + got > kMaxRequestBytes) {
      std::fputs("tavrin-solver: the request is too large\n", stderr);
      return 2;
    }
    request.insert(request.end(), chunk, chunk + got);
  }
  auto decoded = scheduler::decode_mip_request(request);
  if (!decoded) {
    std::fprintf(stderr, "tavrin-solver: %s\n", decoded.error().message.c_str());
    return 2;
  }
  const auto& [program, options] = *decoded;
  const double budget = options.time_limit_seconds + options.grace_seconds;
  std::thread([budget] {
    std::this_thread::sleep_for(std::chrono::duration<double>(budget));
    std::_Exit(scheduler::kSolverOverran);
  }).detach();
  const Bytes answer = scheduler::encode_mip_result(scheduler::solve_mip_here(program, options));
  if (std::fwrite(answer.data(), 1, answer.size(), stdout) != answer.size() ||
      std::fflush(stdout) != 0)
    return 3;
  std::_Exit(0);
}
