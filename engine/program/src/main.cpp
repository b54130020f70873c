// tavrin-engine --shm NAME --shm-size BYTES: runs layer windows of models for the node that
// started it, one request at a time, over standard input and output.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine.hpp"
#include "tavrin/platform/shared_region.hpp"
#include "tavrin/platform/system_facts.hpp"

namespace {

std::uint64_t parse_size(const std::string& s) {
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

void apply_priority() {
  const char* p = std::getenv("TAVRIN_PRIORITY");
  const std::string v = p ? p : "";
  if (v == "normal") return;
  // A session of its own first: where the system shares the processors out by session, the
  // engine's priority then weighs against the owner's programs, not only against its node.
  tavrin::platform::take_own_scheduling_group();
  tavrin::platform::set_process_priority(v == "idle" ? tavrin::platform::Priority::Idle
                                                     : tavrin::platform::Priority::BelowNormal);
}

}  // namespace

int main(int argc, char** argv) {
  apply_priority();
#if defined(TAVRIN_ENGINE_VULKAN)
  tavrin::engine::admit_vulkan_devices();
#endif
  std::string name;
  std::uint64_t size = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--shm") name = argv[i + 1];
    if (opt == "--shm-size") size = parse_size(argv[i + 1]);
  }
  if (argc < 3 || name.empty() || size < tavrin::engine_protocol::kMinRegionSize) {
    std::fputs("usage: tavrin-engine --shm NAME --shm-size BYTES  (started by tavrin-node)\n",
               stderr);
    return 2;
  }
  auto region = tavrin::platform::SharedMemory::open(name, size);
  if (!region) {
    std::fprintf(stderr, "tavrin-engine: cannot open shared memory %s\n", name.c_str());
    return 1;
  }
  {
    tavrin::engine::EngineState state(region->data(), size);
    tavrin::engine::request_loop(state);
  }
  return 0;
}

#if defined(TAVRIN_ADDRESS_SANITIZER)
// The inference library keeps its backend registry for the life of the process on purpose; a trap
// of the checking build's undefined-behaviour checks prints its stack.
extern "C" const char* tavrin_sanitizer_options() { return "detect_leaks=0:handle_sigill=1"; }
#endif
