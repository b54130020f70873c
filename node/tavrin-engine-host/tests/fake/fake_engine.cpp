// A scripted engine for the host's tests. It speaks the frame protocol over its standard input and
// output and misbehaves as its options say:
//   --abi N        the interface level it reports (default 10)
//   --lie          reports half the region size it was given
//   --status S     answers every request after Hello with status S and the message of --message
//   --message M    the message text; "-" sends a 2-byte payload that is not a string
//   --len3         answers every request after Hello with a length field of 3
//   --die          exits on the first request after Hello without answering
//   --hang         never answers after Hello and ignores the end of its input
//   --gpus N       lists N Vulkan devices named "fake gpu {i}" of 8 GiB, 6 GiB free (default none)
//   --hang-probe   never answers ProbeGpu (a driver wedged in the GPU test)
// Without these it answers: Sample with the index of the largest logit at the output area's start,
// ProbeGpu with the budget it received as bandwidth, Run with rows = tokens and width 8, and every
// other kind with an empty success.
// pause() straight from the system: a hanging engine waits for a signal that never comes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <boost/endian/conversion.hpp>

#include "tavrin/engine_protocol/payload.hpp"
#include "tavrin/engine_protocol/protocol.hpp"
#include "tavrin/platform/shared_region.hpp"
#include "tavrin/platform/this_process.hpp"

namespace {

namespace protocol = tavrin::engine_protocol;
using protocol::RequestKind;

void write_all(const std::vector<std::uint8_t>& v) {
  if (!tavrin::platform::write_standard_output(v.data(), v.size())) std::exit(0);
}

// Answers with `status` and `payload`; a non-zero `length` replaces the frame's length field.
void reply(std::uint16_t status, std::span<const std::uint8_t> payload, std::uint32_t length = 0) {
  std::vector<std::uint8_t> out(protocol::kFrameHeaderSize);
  protocol::write_frame_head(out.data(), static_cast<std::uint32_t>(payload.size()), status);
  if (length != 0) boost::endian::store_little_u32(out.data(), length);
  out.insert(out.end(), payload.begin(), payload.end());
  write_all(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string shm, message;
  std::uint64_t size = 0;
  std::uint32_t abi = 10;
  int status = 0;
  bool lie = false, len3 = false, die = false, hang = false, hang_probe = false;
  std::uint32_t gpus = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--shm")
      shm = next();
    else if (a == "--shm-size")
      size = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--abi")
      abi = static_cast<std::uint32_t>(std::atoi(next().c_str()));
    else if (a == "--status")
      status = std::atoi(next().c_str());
    else if (a == "--message")
      message = next();
    else if (a == "--lie")
      lie = true;
    else if (a == "--len3")
      len3 = true;
    else if (a == "--die")
      die = true;
    else if (a == "--hang")
      hang = true;
    else if (a == "--hang-probe")
      hang_probe = true;
    else if (a == "--gpus")
      gpus = static_cast<std::uint32_t>(std::atoi(next().c_str()));
  }
  auto region = tavrin::platform::SharedMemory::open(shm, size);
  if (!region) return 1;
  const std::uint64_t half = size / 2;
  bool hello_done = false;
  for (;;) {
    std::uint8_t head[protocol::kFrameHeaderSize];
    if (!tavrin::platform::read_standard_input(head, sizeof head)) {
      if (hang)
        for (;;) ::pause();
      return 0;
    }
    const protocol::FrameHead frame = protocol::read_frame_head(head);
    const auto kind = static_cast<RequestKind>(frame.code);
    if (!frame.well_formed()) return 0;
    std::vector<std::uint8_t> payload(frame.payload_size());
    if (!payload.empty() && !tavrin::platform::read_standard_input(payload.data(), payload.size()))
      return 0;
    auto u32_at = [&](std::size_t off) -> std::uint32_t {
      return off + 4 <= payload.size() ? boost::endian::load_little_u32(payload.data() + off) : 0;
    };
    if (!hello_done && kind == RequestKind::Hello) {
      protocol::PayloadWriter out;
      out.u32(abi).str("0.1.0").u64(lie ? size / 2 : size);
      reply(0, out.span());
      hello_done = true;
      continue;
    }
    if (kind == RequestKind::Shutdown) {
      reply(0, {});
      return 0;
    }
    if (die) return 3;
    if (hang) {
      for (;;) ::pause();
    }
    if (len3) {
      reply(0, {}, 3);
      continue;
    }
    protocol::PayloadWriter out;
    if (status != 0) {
      if (message == "-") {
        out.u8(1).u8(2);
      } else {
        out.str(message);
      }
      reply(static_cast<std::uint16_t>(status), out.span());
      continue;
    }
    switch (kind) {
      case RequestKind::Sample: {  // argmax of n logits at the output area's start
        std::uint32_t n = u32_at(4);
        const float* logits = reinterpret_cast<const float*>(region->data() + half);
        std::uint32_t best = 0;
        for (std::uint32_t k = 1; k < n; ++k)
          if (logits[k] > logits[best]) best = k;
        out.u32(best);
        break;
      }
      case RequestKind::ListDevices:  // the record of interface level 7 and newer
        out.u32(gpus);
        for (std::uint32_t i = 0; i < gpus; ++i)
          out.i32(4).u64(8ull << 30).str("fake gpu " + std::to_string(i)).u32(0).u64(6ull << 30);
        break;
      case RequestKind::ProbeGpu:  // the budget comes back as the bandwidth
        if (hang_probe)
          for (;;) ::pause();
        out.f64(static_cast<double>(u32_at(4))).f64(1.0);
        break;
      case RequestKind::Run:  // one row per token, 8 wide
        out.u32(u32_at(16)).u32(8);
        break;
      default: break;
    }
    reply(0, out.span());
  }
}
