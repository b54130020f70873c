/*
 * Builds the byte strings that signatures are made over: a prefix constant chosen by the kind of
 * data, then the data itself, with no length fields between. The public functions differ in their
 * prefix and share one helper that copies the parts in order.
 */
#include "tavrin/protocol/signed_bytes.hpp"

#include <boost/endian/conversion.hpp>

namespace tavrin::protocol {
namespace {

tavrin::Bytes joined(std::string_view prefix, std::span<const std::uint8_t> middle,
                     std::span<const std::uint8_t> body) {
  tavrin::Bytes out;
  out.reserve(prefix.size() + middle.size() + body.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

tavrin::Bytes receipt_signed_bytes(std::span<const std::uint8_t> receipt) {
  return joined(kReceiptSignedPrefix, {}, receipt);
}

tavrin::Bytes gossip_signed_bytes(std::int64_t unix_ms, std::span<const std::uint8_t> payload) {
  std::uint8_t ms[8];
  // Fixed byte order, so hosts of either endianness produce the same bytes for one time; -1
  // becomes eight 0xFF bytes through the unsigned cast.
  boost::endian::store_little_u64(ms, static_cast<std::uint64_t>(unix_ms));
  return joined(kGossipSignedPrefix, ms, payload);
}

tavrin::Bytes cluster_plan_signed_bytes(std::span<const std::uint8_t> plan) {
  return joined(kClusterPlanSignedPrefix, {}, plan);
}

}  // namespace tavrin::protocol
