/*
 * Turns chunk requests and the frames that answer them into flat byte strings and back, with
 * integers in little-endian order. A request is read in two steps: decode_request_head yields the
 * range count, which tells how many bytes decode_ranges needs. Answers open with one tag byte, and
 * a slice is likewise read head first, then proof nodes, then raw data. Encoders and decoders
 * repeat the same field order and widths by hand, so a layout change must be made on both sides.
 */
#include "tavrin/store/blob_wire.hpp"

#include <boost/endian/conversion.hpp>
#include <cstring>
#include <fmt/format.h>

#include "tavrin/common/byte_order.hpp"

namespace tavrin::store::wire {

namespace {

void append_u32(Bytes& b, std::uint32_t v) {
  std::uint8_t le[4];
  boost::endian::store_little_u32(le, v);
  b.insert(b.end(), le, le + 4);
}

}  // namespace

Bytes encode_request(const Request& request) {
  Bytes b(request.hash.bytes.begin(), request.hash.bytes.end());
  append_u32(b, static_cast<std::uint32_t>(request.chunks.size()));
  for (const auto& c : request.chunks) {
    append_little_u64(b, c.begin);
    append_little_u64(b, c.end);
  }
  return b;
}

Result<std::uint32_t> decode_request_head(std::span<const std::uint8_t, kRequestHead> head,
                                          Hash& hash) {
  std::memcpy(hash.bytes.data(), head.data(), 32);
  const std::uint32_t count = boost::endian::load_little_u32(head.data() + 32);
  // The count comes off the wire, so it is bounded before a caller can size a read from it.
  if (count > kMaxRanges)
    return fail(fmt::format("a request of {} ranges; at most {} are taken", count, kMaxRanges));
  return count;
}

Result<std::vector<ChunkRange>> decode_ranges(std::span<const std::uint8_t> bytes) {
  // A partial range would make the loads below run past the span. Empty input passes and gives an
  // empty list.
  if (bytes.size() % kRangeBytes != 0) return fail("a request's ranges are cut short");
  std::vector<ChunkRange> out;
  out.reserve(bytes.size() / kRangeBytes);
  for (std::size_t at = 0; at < bytes.size(); at += kRangeBytes) {
    ChunkRange r{boost::endian::load_little_u64(bytes.data() + at),
                 boost::endian::load_little_u64(bytes.data() + at + 8)};
    // The end is exclusive: 5..6 holds one chunk, while 5..5 and a reversed 7..5 are refused.
    if (r.begin >= r.end) return fail(fmt::format("an empty chunk range {}..{}", r.begin, r.end));
    out.push_back(r);
  }
  return out;
}

Bytes encode_size(std::uint64_t size) {
  Bytes b{static_cast<std::uint8_t>(Frame::Size)};
  append_little_u64(b, size);
  return b;
}

Bytes encode_slice(std::uint64_t first_chunk, std::span<const TreeNode> proof,
                   std::span<const std::uint8_t> data) {
  Bytes b;
  // The tag byte is counted apart from the head, whose fields take 8 + 4 + 4 = 16 bytes.
  b.reserve(1 + kSliceHead + proof.size() * kNodeBytes + data.size());
  b.push_back(static_cast<std::uint8_t>(Frame::Slice));
  append_little_u64(b, first_chunk);
  // The data length goes before the node count, although the nodes themselves precede the data.
  append_u32(b, static_cast<std::uint32_t>(data.size()));
  append_u32(b, static_cast<std::uint32_t>(proof.size()));
  for (const auto& n : proof) {
    append_u32(b, n.level);
    append_little_u64(b, n.index);
    b.insert(b.end(), n.cv.begin(), n.cv.end());
  }
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes encode_done() { return Bytes{static_cast<std::uint8_t>(Frame::Done)}; }

Bytes encode_error(std::string_view text) {
  // Cutting before the length is stored keeps the 16-bit prefix equal to the bytes that follow.
  if (text.size() > kMaxErrorText) text = text.substr(0, kMaxErrorText);
  Bytes b{static_cast<std::uint8_t>(Frame::Error)};
  std::uint8_t le[2];
  boost::endian::store_little_u16(le, static_cast<std::uint16_t>(text.size()));
  b.insert(b.end(), le, le + 2);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// Expects the bytes after the tag, so first_chunk sits at offset 0.
Result<SliceHead> decode_slice_head(std::span<const std::uint8_t, kSliceHead> head) {
  SliceHead p;
  p.first_chunk = boost::endian::load_little_u64(head.data());
  p.data_len = boost::endian::load_little_u32(head.data() + 8);
  p.node_count = boost::endian::load_little_u32(head.data() + 12);
  if (p.data_len > kSliceChunks * kChunkSize)
    return fail(fmt::format("a slice of {} bytes; at most {} are taken", p.data_len,
                            kSliceChunks * kChunkSize));
  if (p.node_count > kMaxProofNodes)
    return fail(
        fmt::format("a proof of {} nodes; at most {} are taken", p.node_count, kMaxProofNodes));
  return p;
}

Result<std::vector<TreeNode>> decode_nodes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % kNodeBytes != 0) return fail("a proof is cut short");
  std::vector<TreeNode> out;
  out.reserve(bytes.size() / kNodeBytes);
  for (std::size_t at = 0; at < bytes.size(); at += kNodeBytes) {
    TreeNode n;
    n.level = boost::endian::load_little_u32(bytes.data() + at);
    // Nodes are packed without padding as 4 + 8 + 32 = 44 bytes, so index starts at 4 and cv at
    // 12.
    n.index = boost::endian::load_little_u64(bytes.data() + at + 4);
    std::memcpy(n.cv.data(), bytes.data() + at + 12, 32);
    out.push_back(n);
  }
  return out;
}

}  // namespace tavrin::store::wire
