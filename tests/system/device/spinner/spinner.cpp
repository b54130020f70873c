// An engine that does nothing but burn processor time: it answers Hello as an engine does, then
// keeps a thread spinning on every processor of the machine until it is told to shut down or its
// input ends. The processor-cap test starts it the way the node starts its engines.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/engine_protocol/payload.hpp"
#include "tavrin/engine_protocol/protocol.hpp"
#include "tavrin/platform/this_process.hpp"

namespace {

namespace protocol = tavrin::engine_protocol;

bool reply(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(protocol::kFrameHeaderSize);
  protocol::write_frame_head(out.data(), static_cast<std::uint32_t>(payload.size()), 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return tavrin::platform::write_standard_output(out.data(), out.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--shm-size") size = std::strtoull(argv[i + 1], nullptr, 10);
  std::atomic<bool> stop = false;
  std::vector<std::thread> spinners;
  for (;;) {
    std::uint8_t head[protocol::kFrameHeaderSize];
    if (!tavrin::platform::read_standard_input(head, sizeof head)) break;
    const protocol::FrameHead frame = protocol::read_frame_head(head);
    if (!frame.well_formed()) break;
    std::vector<std::uint8_t> payload(frame.payload_size());
    if (!payload.empty() && !tavrin::platform::read_standard_input(payload.data(), payload.size()))
      break;
    const auto kind = static_cast<protocol::RequestKind>(frame.code);
    if (kind == protocol::RequestKind::Hello) {
      protocol::PayloadWriter out;
      out.u32(protocol::abi::kOldest).str("spinner").u64(size);
      if (!reply(out.span())) break;
      const unsigned n = std::max(1u, std::thread::hardware_concurrency());
      while (spinners.size() < n)
        spinners.emplace_back([&stop] {
          std::uint64_t x = 0;
          while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1;
          return x;
        });
      continue;
    }
    reply({});
    if (kind == protocol::RequestKind::Shutdown) break;
  }
  stop = true;
  for (auto& t : spinners) t.join();
  return 0;
}
