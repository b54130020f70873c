/*
 * Works out which bytes of a GGUF file a window of layers needs. window_layout gives each tensor a
 * role, window_byte_ranges picks and merges the ranges that a window's roles call for, and
 * window_request turns these into chunks for the store. The rest is arithmetic on half-open ranges
 * and a small text record of them. Nothing here keeps state between calls.
 */
#include "tavrin/store/window.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "tavrin/common/files.hpp"

namespace tavrin::store {
namespace {

// An unsigned decimal number with an optional leading "+", nothing else.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for T is refused, not cut: 4294967296 gives nothing for a 32-bit type.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Entry i of roles and entry i of ranges describe the same tensor, so the two must always grow
// together.
Result<WindowLayout> window_layout(const GgufFile& gguf) {
  auto n = gguf.layer_count();
  if (!n) return fail("the model does not say how many layers it has");
  WindowLayout l;
  l.layers = *n;
  // Without an output matrix of its own, the model uses the token embedding at both ends, which
  // makes that tensor Shared.
  bool own_output = gguf.tensor("output.weight") != nullptr;
  for (const auto& t : gguf.tensors) {
    TensorRole role;
    std::string_view name = t.name;
    if (name.starts_with("blk.")) {
      std::string_view rest = name.substr(4);
      auto dot = rest.find('.');
      std::optional<std::uint32_t> num;
      if (dot != std::string_view::npos) num = parse_unsigned<std::uint32_t>(rest.substr(0, dot));
      // A block numbered past the layer count goes with the output layer: with 47 layers, blk.46
      // is a layer and blk.47 counts as Output. A name without a readable number keeps the default
      // role.
      if (num)
        role =
            *num < l.layers ? TensorRole{RoleKind::Layer, *num} : TensorRole{RoleKind::Output, 0};
    } else {
      std::string_view stem = name.substr(0, name.find('.'));
      if (stem == "token_embd")
        role.kind = own_output ? RoleKind::Input : RoleKind::Shared;
      else if (stem == "pos_embd" || stem == "token_types" || stem == "token_embd_norm")
        role.kind = RoleKind::Input;
      else if (stem == "output" || stem == "output_norm")
        role.kind = RoleKind::Output;
    }
    l.roles.push_back(role);
    l.ranges.push_back({t.begin, t.end});
  }
  l.header = {0, gguf.data_start};
  l.data_end = gguf.data_end;
  // Lets window_byte_ranges bridge the padding between neighbouring tensors.
  l.slack = gguf.alignment;
  return l;
}

Result<WindowedModel> open_model_window(std::string name, const Hash& hash, GgufFile gguf) {
  auto layout = window_layout(gguf);
  if (!layout) return fail(fmt::format("{}: {}", name, layout.error().message));
  // The moves come last, since the layout is computed from gguf and the error text above still
  // needs name.
  return WindowedModel{std::move(name), hash, std::move(gguf), std::move(*layout)};
}

Result<void> check_window(const WindowLayout& layout, LayerWindow w) {
  // Widened before the addition, so that the largest 32-bit layer count does not wrap to 0. With 3
  // layers the limit is 4: 0:4 is the whole model, 3:4 the output layer alone, and 2:2 and 0:5 are
  // refused.
  std::uint64_t last = std::uint64_t{layout.layers} + 1;
  if (!(w.begin < w.end) || w.end > last)
    return fail(
        fmt::format("{} is not a window of a model with {} layers and the output layer (0:{})",
                    w.text(), layout.layers, last));
  return {};
}

Result<std::vector<ByteRange>> window_byte_ranges(const WindowLayout& layout, LayerWindow w) {
  if (auto c = check_window(layout, w); !c) return std::unexpected(c.error());
  bool head = w.end == layout.layers + 1ull;
  std::vector<ByteRange> rs;
  if (layout.header.size() > 0) rs.push_back(layout.header);
  for (std::size_t i = 0; i < layout.roles.size(); ++i) {
    const auto& role = layout.roles[i];
    bool need = false;
    switch (role.kind) {
      case RoleKind::Input: need = w.begin == 0; break;
      case RoleKind::Layer: need = w.begin <= role.layer && role.layer < w.end; break;
      case RoleKind::Output: need = head; break;
      // Needed at either end, but added once even when the window covers both.
      case RoleKind::Shared: need = w.begin == 0 || head; break;
      case RoleKind::Other: need = true; break;
    }
    if (need && layout.ranges[i].size() > 0) rs.push_back(layout.ranges[i]);
  }
  std::sort(rs.begin(), rs.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
  std::vector<ByteRange> out;
  for (const auto& r : rs) {
    if (!out.empty()) {
      std::uint64_t reach;
      // Ranges at most slack bytes apart become one. With a slack of 32, 0..100 and 128..200 give
      // 0..200, gap included, so the byte count can exceed the sum of the tensors. An overflowing
      // sum is capped, which merges whatever follows.
      if (__builtin_add_overflow(out.back().end, layout.slack, &reach)) reach = UINT64_MAX;
      if (r.begin <= reach) {
        out.back().end = std::max(out.back().end, r.end);
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

Result<std::uint64_t> window_byte_count(const WindowLayout& layout, LayerWindow w) {
  auto rs = window_byte_ranges(layout, w);
  if (!rs) return std::unexpected(rs.error());
  std::uint64_t n = 0;
  for (const auto& r : *rs) n += r.size();
  return n;
}

std::vector<ByteRange> normalize_ranges(std::vector<ByteRange> ranges) {
  std::erase_if(ranges, [](const ByteRange& r) { return r.begin >= r.end; });
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
  std::vector<ByteRange> out;
  for (const auto& r : ranges) {
    if (!out.empty() && r.begin <= out.back().end)
      out.back().end = std::max(out.back().end, r.end);
    else
      out.push_back(r);
  }
  return out;
}

// Requires present to be sorted and free of overlaps, as normalize_ranges leaves it, because the
// scan stops at the first range past the wanted one. Wanted 0..100 with 20..30 and 50..120 present
// gives 0..20 and 30..50.
std::vector<ByteRange> subtract_ranges(const std::vector<ByteRange>& wanted,
                                       const std::vector<ByteRange>& present) {
  std::vector<ByteRange> out;
  for (const auto& w : wanted) {
    std::uint64_t at = w.begin;
    for (const auto& p : present) {
      if (p.end <= at) continue;
      if (p.begin >= w.end) break;
      if (p.begin > at) out.push_back({at, p.begin});
      at = std::max(at, p.end);
      if (at >= w.end) break;
    }
    if (at < w.end) out.push_back({at, w.end});
  }
  return out;
}

// Rounds each tensor up to the alignment, which must not be zero. From 64, sizes of 100 and 200
// with alignment 32 add 128 and 224, giving 416.
std::uint64_t aligned_data_size(std::uint64_t start, const std::vector<ByteRange>& tensors,
                                std::uint64_t alignment) {
  std::uint64_t n = start;
  for (const auto& t : tensors) n += (t.size() + alignment - 1) / alignment * alignment;
  return n;
}

std::vector<ChunkRange> chunk_ranges_of(const std::vector<ByteRange>& ranges) {
  std::vector<ChunkRange> cs;
  for (const auto& r : ranges) {
    if (r.begin >= r.end) continue;
    // Rounds outward to whole chunks: with chunks of 1024 bytes, 1000..2049 becomes 0..3. Testing
    // the remainder avoids adding to r.end, which could overflow near the maximum.
    cs.push_back({r.begin / kChunkSize, r.end / kChunkSize + (r.end % kChunkSize ? 1 : 0)});
  }
  std::sort(cs.begin(), cs.end(),
            [](const ChunkRange& a, const ChunkRange& b) { return a.begin < b.begin; });
  std::vector<ChunkRange> out;
  for (const auto& c : cs) {
    // Byte ranges that lie apart can share a chunk after rounding; joining them keeps it from
    // being listed twice.
    if (!out.empty() && c.begin <= out.back().end)
      out.back().end = std::max(out.back().end, c.end);
    else
      out.push_back(c);
  }
  return out;
}

Result<ChunkRequest> window_request(const WindowedModel& model, LayerWindow w) {
  auto rs = window_byte_ranges(model.layout, w);
  if (!rs) return std::unexpected(rs.error());
  return ChunkRequest{model.hash, chunk_ranges_of(*rs)};
}

// An unreadable file or a single malformed line gives an empty list, so a damaged record is never
// used in part. The result is normalized and can be passed to subtract_ranges as it is.
std::vector<ByteRange> read_ranges_record(const std::filesystem::path& path) {
  // A record lists at most a few ranges per window; 16 MiB is far beyond any real one.
  auto text = read_text_file(path, 16u << 20);
  if (!text) return {};
  std::vector<ByteRange> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto dash = line.find('-');
    if (dash == std::string_view::npos) return {};
    auto a = parse_unsigned<std::uint64_t>(line.substr(0, dash));
    auto b = parse_unsigned<std::uint64_t>(line.substr(dash + 1));
    if (!a || !b) return {};
    out.push_back({*a, *b});
  }
  return normalize_ranges(std::move(out));
}

// Writes the form that read_ranges_record reads, one range per line, such as "0-1024".
std::string format_ranges_record(const std::vector<ByteRange>& ranges) {
  std::string out;
  for (const auto& r : ranges) out += fmt::format("{}-{}\n", r.begin, r.end);
  return out;
}

}  // namespace tavrin::store
