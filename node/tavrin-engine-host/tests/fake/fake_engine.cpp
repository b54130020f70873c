// A scripted engine for the host's tests. It speaks the frame protocol over its standard input and
// output and misbehaves as its options say:
//   --abi N        the interface level it reports (default 10)
//   --lie          reports half the region size it was given
//   --status S     answers every request after Hello with status S and the message of --message
//   --message M    the message text; "-" sends a 2-byte payload that is not a string
//   --len3         answers every request after Hello with a length field of 3
//   --die          exits on the first request after Hello without answering
//   --hang         never answers after Hello and ignores the end of its input
// Without these it answers: Sample with the index of the largest logit at the output area's start,
// ProbeGpu with the budget it received as bandwidth, Run with rows = tokens and width 8, and every
// other kind with an empty success.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavrin/platform/shared_region.hpp"

namespace {

bool read_exact(void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::read(0, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void write_all(const std::vector<std::uint8_t>& v) {
  std::size_t off = 0;
  while (off < v.size()) {
    ssize_t w = ::write(1, v.data() + off, v.size() - off);
    if (w <= 0) std::exit(0);
    off += static_cast<std::size_t>(w);
  }
}

void le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void reply(std::uint16_t status, const std::vector<std::uint8_t>& payload, std::uint32_t length_override = 0) {
  std::vector<std::uint8_t> out;
  le(out, length_override ? length_override : payload.size() + 4, 4);
  le(out, status, 2);
  le(out, 0, 2);
  out.insert(out.end(), payload.begin(), payload.end());
  write_all(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string shm, message;
  std::uint64_t size = 0;
  std::uint32_t abi = 10;
  int status = 0;
  bool lie = false, len3 = false, die = false, hang = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--shm") shm = next();
    else if (a == "--shm-size") size = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--abi") abi = static_cast<std::uint32_t>(std::atoi(next().c_str()));
    else if (a == "--status") status = std::atoi(next().c_str());
    else if (a == "--message") message = next();
    else if (a == "--lie") lie = true;
    else if (a == "--len3") len3 = true;
    else if (a == "--die") die = true;
    else if (a == "--hang") hang = true;
  }
  auto region = tavrin::platform::SharedMemory::open(shm, size);
  if (!region) return 1;
  const std::uint64_t half = size / 2;
  bool hello_done = false;
  for (;;) {
    std::uint8_t head[8];
    if (!read_exact(head, 8)) {
      if (hang) for (;;) ::pause();
      return 0;
    }
    std::uint32_t len = head[0] | head[1] << 8 | head[2] << 16 | std::uint32_t{head[3]} << 24;
    std::uint16_t kind = static_cast<std::uint16_t>(head[4] | head[5] << 8);
    if (len < 4) return 0;
    std::vector<std::uint8_t> payload(len - 4);
    if (!read_exact(payload.data(), payload.size())) return 0;
    auto u32_at = [&](std::size_t off) {
      std::uint32_t v = 0;
      if (off + 4 <= payload.size()) std::memcpy(&v, payload.data() + off, 4);
      return v;
    };
    if (!hello_done && kind == 1) {
      std::vector<std::uint8_t> out;
      le(out, abi, 4);
      le(out, 5, 4);
      out.insert(out.end(), {'0', '.', '1', '.', '0'});
      le(out, lie ? size / 2 : size, 8);
      reply(0, out);
      hello_done = true;
      continue;
    }
    if (kind == 15) {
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
    if (status != 0) {
      std::vector<std::uint8_t> out;
      if (message == "-") {
        out = {1, 2};
      } else {
        le(out, message.size(), 4);
        out.insert(out.end(), message.begin(), message.end());
      }
      reply(static_cast<std::uint16_t>(status), out);
      continue;
    }
    std::vector<std::uint8_t> out;
    switch (kind) {
      case 13: {  // Sample: argmax of n logits at the output area's start
        std::uint32_t n = u32_at(4);
        const float* logits = reinterpret_cast<const float*>(region->data() + half);
        std::uint32_t best = 0;
        for (std::uint32_t k = 1; k < n; ++k)
          if (logits[k] > logits[best]) best = k;
        le(out, best, 4);
        break;
      }
      case 21: {  // ProbeGpu: the budget comes back as the bandwidth
        double bw = static_cast<double>(u32_at(4)), flops = 1.0;
        std::uint64_t b;
        std::memcpy(&b, &bw, 8);
        le(out, b, 8);
        std::memcpy(&b, &flops, 8);
        le(out, b, 8);
        break;
      }
      case 5: {  // Run: one row per token, 8 wide
        le(out, u32_at(16), 4);
        le(out, 8, 4);
        break;
      }
      default:
        break;
    }
    reply(0, out);
  }
}
