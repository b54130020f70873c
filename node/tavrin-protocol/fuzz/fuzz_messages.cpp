// Message decoding from arbitrary bytes. The first byte picks the message; the rest is decoded,
// and read as the message's JSON form too. A decoded message must encode to exactly
// encoded_length bytes, and those bytes must decode and encode again to the same bytes (unknown
// fields gone, nothing else lost); its JSON form must read back to a message of the same JSON form.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/v1/messages.hpp"

using namespace tavrin::v1;

namespace {

template <class M>
void check(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> copy(input.begin(), input.end());  // exact-size heap buffer
  (void)M::from_json(std::string_view(reinterpret_cast<const char*>(copy.data()), copy.size()));
  auto decoded = M::decode(copy);
  if (!decoded) {
    (void)decoded.error().message();
    return;
  }
  (void)decoded->debug_text();
  const auto bytes = decoded->encode_to_bytes();
  if (bytes.size() != decoded->encoded_length()) std::abort();
  auto again = M::decode(bytes);
  if (!again) std::abort();
  if (again->encode_to_bytes() != bytes) std::abort();
  M merged = *decoded;
  if (!merged.merge_from(bytes)) std::abort();
  const std::string json = decoded->to_json();
  auto read = M::from_json(json);
  if (!read || read->to_json() != json) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0: check<AskRequest>(rest); break;
    case 1: check<AskResponse>(rest); break;
    case 2: check<PlacementPlan>(rest); break;
    case 3: check<WorkReceipt>(rest); break;
    case 4: check<Telemetry>(rest); break;
    case 5: check<GossipPayload>(rest); break;
    case 6: check<SignedGossip>(rest); break;
    case 7: check<ClusterSnapshot>(rest); break;
    case 8: check<WatchClusterResponse>(rest); break;
    case 9: check<SetPolicyRequest>(rest); break;
    case 10: check<ClusterTicket>(rest); break;
    default: check<LedgerBatch>(rest); break;
  }
  return 0;
}
