#pragma once
// The messages of the blob transfer between members. A fetching member opens one stream per
// request and sends the blob's hash with the chunk ranges it wants; the holder answers with
// frames, each starting with one kind byte:
//   'S' the blob's size (u64), followed at once by a slice holding the blob's last chunk, whose
//       proof is what makes the size believable;
//   'P' a slice: first chunk (u64), data length (u32), proof node count (u32), the nodes
//       (u32 level, u64 index, 32-byte value each), then the data;
//   'D' the request is done;
//   'E' a refusal: text length (u16) and the text.
// All integers are little-endian. Every count is bounded before anything is allocated.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/store/blake3.hpp"
#include "tavrin/store/window.hpp"

namespace tavrin::store::wire {

inline constexpr std::uint32_t kMaxRanges = 65536;
inline constexpr std::uint64_t kSliceChunks = 1024;  // a slice holds at most 1 MiB
inline constexpr std::uint32_t kMaxProofNodes = 128;
inline constexpr std::size_t kMaxErrorText = 4096;
inline constexpr std::size_t kRequestHead = 36;  // hash and range count
inline constexpr std::size_t kRangeBytes = 16;
inline constexpr std::size_t kSliceHead = 16;
inline constexpr std::size_t kNodeBytes = 44;

enum class Frame : std::uint8_t { Size = 'S', Slice = 'P', Done = 'D', Error = 'E' };

struct Request {
  Hash hash;
  std::vector<ChunkRange> chunks;
};

Bytes encode_request(const Request& request);
// The hash and the number of ranges that follow; more than kMaxRanges is refused.
[[nodiscard]] Result<std::uint32_t> decode_request_head(
    std::span<const std::uint8_t, kRequestHead> head, Hash& hash);
// count ranges of kRangeBytes each; an empty or reversed range is refused.
[[nodiscard]] Result<std::vector<ChunkRange>> decode_ranges(std::span<const std::uint8_t> bytes);

struct SliceHead {
  std::uint64_t first_chunk = 0;
  std::uint32_t data_len = 0;
  std::uint32_t node_count = 0;
};

Bytes encode_size(std::uint64_t size);
// The frame kind byte included.
Bytes encode_slice(std::uint64_t first_chunk, std::span<const TreeNode> proof,
                   std::span<const std::uint8_t> data);
Bytes encode_done();
Bytes encode_error(std::string_view text);

// A slice's head, checked: at most kSliceChunks chunks of data and at most kMaxProofNodes nodes.
[[nodiscard]] Result<SliceHead> decode_slice_head(std::span<const std::uint8_t, kSliceHead> head);
[[nodiscard]] Result<std::vector<TreeNode>> decode_nodes(std::span<const std::uint8_t> bytes);

}  // namespace tavrin::store::wire
