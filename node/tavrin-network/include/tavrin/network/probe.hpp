#pragma once
// Pings and bandwidth probes between members ("tavrin/probe/1").
#include <chrono>
#include <cstdint>

#include "tavrin/network/router.hpp"

namespace tavrin::network {

inline constexpr std::uint8_t kProbePing = 1;
inline constexpr std::uint8_t kProbeBandwidth = 2;
inline constexpr std::uint64_t kMaxProbeBytes = 67'108'864;
inline constexpr std::size_t kProbePiece = 65'536;

// Answers every stream of a probe connection. Register it inside MembersOnly.
class ProbeHandler : public ProtocolHandler {
 public:
  Task<Result<void>> accept(Connection connection) override;
  std::string debug() const override { return "ProbeHandler"; }
};

// Answers one ping or probe stream.
Task<Result<void>> answer_probe_stream(Stream stream);

// The time for one byte to the peer and back, including opening the stream. A time-out gives an
// error of kind TimedOut.
Task<Result<std::chrono::nanoseconds>> send_ping(Connection& connection,
                                                 std::chrono::milliseconds limit);

struct ProbeResult {
  double rate_mbps = 0;                  // megabits per second, by the receiver's clock
  std::chrono::microseconds duration{};  // the receiver's time for the probe's bytes
};
// Sends `size` filler bytes (held within 1 .. 64 MiB). A time-out gives an error of kind TimedOut.
Task<Result<ProbeResult>> send_probe(Connection& connection, std::uint64_t size,
                                     std::chrono::milliseconds limit);

// The rate a receiver's time T gives for N bytes (T of 0 counts as 1 µs).
ProbeResult probe_rate(std::uint64_t n, std::uint64_t t_us);

}  // namespace tavrin::network
