#pragma once
// The protocol between the node and an engine process it started: one request frame on the
// engine's standard input, one response frame on its standard output, bulk data in a shared
// region whose first half is the input area and second half the output area. Frames and their
// fields are little-endian; bulk data is in the machine's own order, as both sides run on it.
//
// Frame: u32 length (the bytes after it: 4 + payload), u16 request kind or response status,
// u16 reserved (0), payload. A failed response's payload is the engine's message (a string).
// A string is a u32 length and its UTF-8 bytes.
//
// Payloads by request kind, request -> response (areas: in, out):
//   Hello           -                                   -> u32 abi, string version, u64 region size
//   InspectModel    string path                         -> model info
//   LoadShard       string path, i32 layer_start, i32 layer_end, i32 backend, i32 max_tokens
//                   [, i32 kv_cache_type [, i32 gpu (1-based; 0 for none), i32 gpu_layers
//                   [, i32 conversations (0: one cache shared by all; else each its own)]]]
//                                                       -> u32 shard, model info, i32 layer_start,
//                                                          i32 layer_end, u32 backend, u32
//                                                          cache_can_be_cut
//   UnloadShard     u32 shard                           -> -
//   Run             u32 shard, u64 request, i32 position, i32 tokens, u8 input code,
//                   u8 all_outputs, u8 output code, u8 0; inputs in the in area
//                                                       -> u32 rows, u32 width; rows in the out
//                                                       area
//   DropRequest     u32 shard, u64 request              -> -
//   TruncateRequest u32 shard, u64 request, i32 position -> -
//   Prefetch        u32 shard                           -> -
//   SetThreads      u32 shard, i32 threads (0: one per core) -> -
//   Tokenize        u32 shard, u8 add_special, string text -> u32 count; i32 ids in the out area
//   TokenPiece      u32 shard, i32 token                -> string piece, u8 end_of_generation
//   NewSampler      f32 temperature, i32 top_k, f32 top_p, f32 min_p, u64 seed -> u32 sampler
//   Sample          u32 sampler, u32 vocab size; f32 logits in the out area -> i32 token
//   FreeSampler     u32 sampler                         -> -
//   Shutdown        (ignored)                           -> -, and the engine leaves
//   ListDevices     -                                   -> u32 count, then per device: i32 backend,
//                                                          u64 memory_total, string name, u32
//                                                          integrated, u64 memory_free
//   StateSize       u32 shard, u64 request              -> u64 bytes
//   SaveRequest     u32 shard, u64 request              -> u64 bytes; the state in the out area
//   RestoreRequest  u32 shard, u64 request, u64 bytes; the state in the in area -> -
//   ChatTemplate    u32 shard, u32 count, then per message: string role, string content -> string
//   prompt ProbeGpu        i32 gpu (0-based), u32 budget_ms    -> f64 bandwidth (bytes/s), f64
//   flops RunMany         u32 shard, u32 steps, u8 input code, u8 output code, u16 0, then per
//   step:
//                   u64 request, i32 position, i32 tokens, u8 all_outputs, u8 0, u16 0;
//                   the steps' inputs one after another in the in area
//                                                       -> u32 rows, u32 width; rows in the out
//                                                       area
//   ForkRequest     u32 shard, u64 source, u64 target, i32 position -> -
//   Embed           u32 shard, string text              -> u32 dim; f32 values in the out area
//   SampleMany      u32 vocab size, u32 count, then per row: u32 sampler; count rows of f32 logits
//                   one after another in the out area   -> i32 token per row
// model info: string architecture, u32 n_layer, u32 embedding_length, u32 vocab_size,
//             u32 context_length, u64 total_bytes, u8 window_capable
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/endian/conversion.hpp>

#include "tavrin/types/element_type.hpp"

namespace tavrin::engine_protocol {

enum class RequestKind : std::uint16_t {
  Hello = 1,
  InspectModel,
  LoadShard,
  UnloadShard,
  Run,
  DropRequest,
  TruncateRequest,
  Prefetch,
  SetThreads,
  Tokenize,
  TokenPiece,
  NewSampler,
  Sample,
  FreeSampler,
  Shutdown,
  ListDevices,
  StateSize,
  SaveRequest,
  RestoreRequest,
  ChatTemplate,
  ProbeGpu,
  RunMany,
  ForkRequest,
  Embed,
  SampleMany,
};

// A response's status; any other number is one this side does not know.
enum class Status : std::uint16_t {
  Ok = 0,
  InvalidArgument = 1,
  NotImplemented = 2,
  OutOfMemory = 3,
  Backend = 4,
  Io = 5,
  Capacity = 6,
  Unsupported = 7,
  Unknown = 0xFFFF,  // never sent: the node's reading of a number it does not know
};

// The interface level of this engine, and the level at which each later part appeared; the node
// asks an older engine only for what it has.
namespace abi {
inline constexpr std::uint32_t kCurrent = 12;
inline constexpr std::uint32_t kOldest = 2;  // the oldest level the node speaks
inline constexpr std::uint32_t kListDevices = 3;
inline constexpr std::uint32_t kKvCacheType = 5;  // LoadShard's kv_cache_type
inline constexpr std::uint32_t kChatTemplate = 6;
inline constexpr std::uint32_t kGpu = 7;  // LoadShard's GPU choice, ProbeGpu, devices' free memory
inline constexpr std::uint32_t kRunMany = 8;
inline constexpr std::uint32_t kForkAndEmbed = 9;
inline constexpr std::uint32_t kCacheCut = 10;  // LoadShard's cache_can_be_cut
inline constexpr std::uint32_t kSampleMany = 11;
inline constexpr std::uint32_t kConversations = 12;  // LoadShard's caches of their own
}  // namespace abi

// ---- sizes ----

inline constexpr std::size_t kFrameHeaderSize = 8;
// The largest payload a frame's u32 length can announce.
inline constexpr std::uint64_t kMaxFramePayload = 0xFFFFFFFFull - 4;
// The largest request payload the engine reads; the node's payloads are small, bulk data goes
// through the region.
inline constexpr std::uint32_t kMaxRequestPayload = 64u << 20;
// The smallest region the engine works with, and the step the node rounds region sizes up to.
inline constexpr std::uint64_t kMinRegionSize = 4096;
inline constexpr std::uint64_t kRegionGranule = 65536;
// The most steps one RunMany takes.
inline constexpr std::uint32_t kMaxRunSteps = 4096;
// The conversations a shard holds at once in one cache that all share (LoadShard's conversations
// 0): a conversation beyond them is refused with Capacity.
inline constexpr std::uint32_t kSharedCacheSlots = 64;

// ---- element codes of Run and RunMany ----

// An input code of token ids (i32); every other code is an element type's number + 1.
inline constexpr std::uint8_t kTokenIds = 0;

constexpr std::uint8_t element_code(ElementType type) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) + 1);
}

// The element type a code names; nothing for token ids or a code that names none.
constexpr std::optional<ElementType> element_of_code(std::uint8_t code) {
  if (code == kTokenIds || code - 1 > kLastElementType) return std::nullopt;
  return static_cast<ElementType>(code - 1);
}

// Hidden states go to and from the engine as f32, f16 or bf16 only.
constexpr bool engine_carries(ElementType type) {
  return type == ElementType::F32 || type == ElementType::F16 || type == ElementType::Bf16;
}

// ---- frame header ----

struct FrameHead {
  std::uint32_t length = 0;  // 4 + the payload's size; below 4 the frame is broken
  std::uint16_t code = 0;    // the request kind or the response status

  bool well_formed() const { return length >= 4; }
  std::uint32_t payload_size() const { return length - 4; }
};

inline void write_frame_head(std::uint8_t* out, std::uint32_t payload_size, std::uint16_t code) {
  boost::endian::store_little_u32(out, payload_size + 4);
  boost::endian::store_little_u16(out + 4, code);
  boost::endian::store_little_u16(out + 6, 0);
}

[[nodiscard]] inline FrameHead read_frame_head(const std::uint8_t* in) {
  return {boost::endian::load_little_u32(in), boost::endian::load_little_u16(in + 4)};
}

}  // namespace tavrin::engine_protocol
