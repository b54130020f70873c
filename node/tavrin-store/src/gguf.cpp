/*
 * Parses the header of a GGUF model file into metadata, tensor positions and data bounds, answers
 * lookups on the result, and builds the header of a smaller file that holds only some of the
 * tensors. A cursor walks the bytes once, front to back, and each read checks bounds before it
 * moves. Errors come in two kinds: the bytes are invalid, or they are merely too few, in which
 * case the error says how many are needed so the caller can retry with a longer prefix. The
 * compact header and the compact length must be computed with the same tensors and alignment to
 * agree.
 */
#include "tavrin/store/gguf.hpp"

#include <array>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <unordered_set>

#include "tavrin/common/byte_order.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin::store {
namespace {

// Counts and lengths are stored unsigned, but anything above the largest signed 64-bit value is
// refused as negative.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::int64_t>::max();

// Each row holds the type id, its name, the elements in one block and the bytes of one block. The
// ids have gaps, such as 4 and 5, so a row must be found by its id and not by its index.
constexpr std::array<GgufType, 35> kTypes{{
    {0, "f32", 1, 4},         {1, "f16", 1, 2},         {2, "q4_0", 32, 18},
    {3, "q4_1", 32, 20},      {6, "q5_0", 32, 22},      {7, "q5_1", 32, 24},
    {8, "q8_0", 32, 34},      {9, "q8_1", 32, 36},      {10, "q2_K", 256, 84},
    {11, "q3_K", 256, 110},   {12, "q4_K", 256, 144},   {13, "q5_K", 256, 176},
    {14, "q6_K", 256, 210},   {15, "q8_K", 256, 292},   {16, "iq2_xxs", 256, 66},
    {17, "iq2_xs", 256, 74},  {18, "iq3_xxs", 256, 98}, {19, "iq1_s", 256, 50},
    {20, "iq4_nl", 32, 18},   {21, "iq3_s", 256, 110},  {22, "iq2_s", 256, 82},
    {23, "iq4_xs", 256, 136}, {24, "i8", 1, 1},         {25, "i16", 1, 2},
    {26, "i32", 1, 4},        {27, "i64", 1, 8},        {28, "f64", 1, 8},
    {29, "iq1_m", 256, 56},   {30, "bf16", 1, 2},       {34, "tq1_0", 256, 54},
    {35, "tq2_0", 256, 66},   {39, "mxfp4", 32, 17},    {40, "nvfp4", 64, 36},
    {41, "q1_0", 128, 18},    {42, "q2_0", 64, 18},
}};

// Bytes of one element of a scalar value type, 0 for strings and arrays.
std::uint64_t scalar_size(std::uint32_t t) {
  switch (t) {
    case 0:
    case 1:
    case 7: return 1;
    case 2:
    case 3: return 2;
    case 4:
    case 5:
    case 6: return 4;
    case 10:
    case 11:
    case 12: return 8;
    default: return 0;
  }
}

struct Fault {
  GgufError e;
};

// Reads little-endian values from a byte span it does not own. The views returned by take and str
// point into that span, so the input must outlive them.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  std::uint64_t pos() const { return pos_; }

  // Checks that n more bytes can be read; throws nothing, returns the fault.
  std::optional<GgufError> check(std::uint64_t n) const {
    std::uint64_t end;
    if (__builtin_add_overflow(pos_, n, &end)) return GgufError{"a length overflows", 0};
    // Tested before the buffer size, so an absurd length is refused outright instead of being
    // reported as a request for more bytes.
    if (end > kGgufHeaderCeiling)
      return GgufError{fmt::format("the header is longer than {} bytes", kGgufHeaderCeiling), 0};
    // Only this error carries a nonzero need. It is the total length counted from the start of the
    // file, not the shortfall: with 100 bytes held, position 96 and n of 8, it is 104.
    if (end > b_.size()) return GgufError{"", end};
    return std::nullopt;
  }
  std::expected<std::span<const std::uint8_t>, GgufError> take(std::uint64_t n) {
    // The position moves only after the check has passed, so a failed read consumes nothing.
    if (auto f = check(n)) return std::unexpected(*f);
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  template <class T>
  std::expected<T, GgufError> num() {
    auto s = take(sizeof(T));
    if (!s) return std::unexpected(s.error());
    // Loads byte by byte order rather than by pointer cast, so the value may be unaligned and the
    // host may have either endianness.
    return boost::endian::endian_load<T, sizeof(T), boost::endian::order::little>(s->data());
  }
  std::expected<std::uint64_t, GgufError> count(std::string_view what) {
    auto v = num<std::uint64_t>();
    if (!v) return v;
    if (*v > kMaxCount) return std::unexpected(GgufError{fmt::format("{} is negative", what), 0});
    return v;
  }
  std::expected<std::string_view, GgufError> str() {
    auto n = count("a string length");
    if (!n) return std::unexpected(n.error());
    auto s = take(*n);
    if (!s) return std::unexpected(s.error());
    return std::string_view(reinterpret_cast<const char*>(s->data()), s->size());
  }

 private:
  std::span<const std::uint8_t> b_;
  std::uint64_t pos_ = 0;
};

// Unwraps a result into a new variable or returns its error from the enclosing function. It
// expands to several statements and declares two names, so it needs a braced scope and a name not
// yet used there.
#define TRY(var, expr)                                   \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

std::unexpected<GgufError> bad(std::string msg) {
  return std::unexpected(GgufError{std::move(msg), 0});
}

// Consumes exactly one value of the given type and leaves the cursor on the byte after it. Signed
// integers and floats are read as unsigned integers of the same width and then converted.
std::expected<GgufValue, GgufError> read_value(Cursor& c, std::uint32_t type) {
  switch (type) {
    case 0: {
      TRY(v, c.num<std::uint8_t>());
      return GgufValue(v);
    }
    case 1: {
      TRY(v, c.num<std::uint8_t>());
      return GgufValue(static_cast<std::int8_t>(v));
    }
    case 2: {
      TRY(v, c.num<std::uint16_t>());
      return GgufValue(v);
    }
    case 3: {
      TRY(v, c.num<std::uint16_t>());
      return GgufValue(static_cast<std::int16_t>(v));
    }
    case 4: {
      TRY(v, c.num<std::uint32_t>());
      return GgufValue(v);
    }
    case 5: {
      TRY(v, c.num<std::uint32_t>());
      return GgufValue(static_cast<std::int32_t>(v));
    }
    case 6: {
      TRY(v, c.num<std::uint32_t>());
      float f;
      // Copies the bit pattern; a cast would convert the integer to a float numerically.
      std::memcpy(&f, &v, 4);
      return GgufValue(f);
    }
    case 7: {
      TRY(v, c.num<std::uint8_t>());
      return GgufValue(v != 0);
    }
    case 8: {
      TRY(s, c.str());
      // A string value goes through lossy_utf8 instead of being refused, unlike metadata keys and
      // tensor names, which must be valid UTF-8.
      return GgufValue(lossy_utf8(s));
    }
    case 10: {
      TRY(v, c.num<std::uint64_t>());
      return GgufValue(v);
    }
    case 11: {
      TRY(v, c.num<std::uint64_t>());
      return GgufValue(static_cast<std::int64_t>(v));
    }
    case 12: {
      TRY(v, c.num<std::uint64_t>());
      double d;
      std::memcpy(&d, &v, 8);
      return GgufValue(d);
    }
    case 9: {
      TRY(et, c.num<std::uint32_t>());
      TRY(n, c.count("an array length"));
      // Refusing nested arrays also keeps this function free of recursion, whatever the input
      // claims.
      if (et == 9) return bad("arrays of arrays are not supported");
      if (et > 12) return bad(fmt::format("unknown array type {}", et));
      if (et == 8) {
        // Strings differ in length, so they must be walked one at a time to find where the array
        // ends. A false count cannot run long past the input, since every string takes at least
        // its 8 length bytes.
        for (std::uint64_t i = 0; i < n; ++i) {
          TRY(s, c.str());
          (void)s;
        }
      } else {
        std::uint64_t total;
        if (__builtin_mul_overflow(n, scalar_size(et), &total))
          return bad("an array length overflows");
        // Fixed-size elements are skipped in one step: 1000 elements of type 4 are 4000 bytes.
        TRY(s, c.take(total));
        (void)s;
      }
      // Only the element type and the count are kept; the elements themselves stay in the metadata
      // bytes.
      return GgufValue(GgufArray{et, n});
    }
    default: return bad(fmt::format("unknown value type {}", type));
  }
}

}  // namespace

// Returns a pointer into the static table, valid for the whole run, or null for an id the table
// lacks.
const GgufType* gguf_type(std::uint32_t id) {
  for (const auto& t : kTypes)
    if (t.id == id) return &t;
  return nullptr;
}

std::string GgufError::text() const {
  if (needs_more()) return fmt::format("the GGUF header needs at least {} bytes", need);
  return "not a valid GGUF file: " + message;
}

// Works in stages that depend on each other: fixed head, metadata, alignment, tensor entries, then
// absolute positions. It keeps no state between calls, so a caller that gets a need error starts
// again from byte 0 with a longer prefix.
std::expected<GgufFile, GgufError> parse_gguf_header(std::span<const std::uint8_t> bytes) {
  GgufFile f;
  Cursor c(bytes);
  {
    TRY(magic, c.take(4));
    if (std::memcmp(magic.data(), "GGUF", 4) != 0) return bad("the file does not start with GGUF");
  }
  TRY(version, c.num<std::uint32_t>());
  // A version written big-endian shows up with its low 16 bits empty: 3 reads as 0x03000000. This
  // must come before the next test, which would report it as an odd version number instead.
  if (version != 0 && (version & 0xFFFF) == 0) return bad("big-endian files are not supported");
  if (version != 2 && version != 3)
    return bad(fmt::format("version {} is not supported (2 and 3 are)", version));
  f.version = version;
  // Both counts in one read: a file cut inside them needs the 24 bytes of the fixed head.
  if (auto fault = c.check(16)) return std::unexpected(*fault);
  TRY(tensor_count, c.count("the tensor count"));
  TRY(metadata_count, c.count("the metadata count"));
  f.metadata_count = metadata_count;

  std::unordered_set<std::string> keys;
  for (std::uint64_t i = 0; i < metadata_count; ++i) {
    TRY(key, c.str());
    if (!is_valid_utf8(key)) return bad("a metadata key is not UTF-8");
    std::string k(key);
    // Since duplicates are refused here, a later lookup by key has at most one match.
    if (!keys.insert(k).second) return bad(fmt::format("the metadata key {} appears twice", k));
    TRY(type, c.num<std::uint32_t>());
    if (type > 12) return bad(fmt::format("unknown value type {}", type));
    TRY(value, read_value(c, type));
    f.metadata.emplace_back(std::move(k), std::move(value));
  }
  // Marks the end of the raw metadata section, which the compact writer copies as it stands.
  f.metadata_end = c.pos();

  if (const GgufValue* a = f.find("general.alignment")) {
    const auto* v = std::get_if<std::uint32_t>(a);
    if (!v) return bad("general.alignment is not a u32");
    // A power of two has a single bit set, so 32 & 31 is 0 and passes, while 48 & 47 is 32 and is
    // refused. Zero is tested separately because it would pass the bit test and later be a
    // divisor.
    if (*v == 0 || (*v & (*v - 1)) != 0)
      return bad(fmt::format("the alignment {} is not a power of two", *v));
    f.alignment = *v;
  }

  std::unordered_set<std::string> names;
  for (std::uint64_t i = 0; i < tensor_count; ++i) {
    TRY(name, c.str());
    if (!is_valid_utf8(name)) return bad("a tensor name is not UTF-8");
    std::string n(name);
    // The limit counts bytes, not characters, so 63 bytes is the longest name accepted.
    if (n.size() >= 64)
      return bad(fmt::format("the tensor name {} is longer than {} bytes", n, 63));
    if (!names.insert(n).second) return bad(fmt::format("the tensor {} appears twice", n));
    TRY(ndims, c.num<std::uint32_t>());
    if (ndims > 4)
      return bad(fmt::format("the tensor {} has {} dimensions (at most {})", n, ndims, 4));
    GgufTensor t;
    t.name = n;
    for (std::uint32_t d = 0; d < ndims; ++d) {
      TRY(dim, c.count("a tensor dimension"));
      t.dims.push_back(dim);
    }
    TRY(type, c.num<std::uint32_t>());
    const GgufType* ty = gguf_type(type);
    if (!ty) return bad(fmt::format("the tensor {} has the unknown type {}", n, type));
    t.type = type;
    // The first dimension is the row length. A tensor without dimensions counts as one element,
    // which only fits types whose block is one element.
    std::uint64_t first = t.dims.empty() ? 1 : t.dims[0];
    if (first % ty->block != 0)
      return bad(fmt::format("the rows of {} are not whole blocks of {}", n, ty->name));
    std::uint64_t elements = 1;
    for (auto d : t.dims)
      if (__builtin_mul_overflow(elements, d, &elements) || elements > kMaxCount)
        return bad(fmt::format("the shape of {} overflows", n));
    std::uint64_t size;
    // The division is exact because rows are whole blocks. A q4_0 tensor of 64 by 10 has 640
    // elements, so 20 blocks of 18 bytes, 360 bytes in all.
    if (__builtin_mul_overflow(elements / ty->block, std::uint64_t{ty->bytes}, &size) ||
        size > kMaxCount)
      return bad(fmt::format("the size of {} overflows", n));
    TRY(offset, c.num<std::uint64_t>());
    t.offset = offset;
    t.end = size;  // the size until the data start is known
    f.tensors.push_back(std::move(t));
  }

  std::uint64_t align = f.alignment;
  std::uint64_t pos = c.pos();
  std::uint64_t data_start;
  // Pads up to the next multiple of the alignment; the outer remainder turns a full step into 0.
  // With alignment 32, position 100 gets 28 bytes and becomes 128, while 128 gets none.
  if (__builtin_add_overflow(pos, (align - pos % align) % align, &data_start))
    return bad("the header length overflows");
  f.data_start = data_start;

  // Tensors must lie back to back in entry order, each padded to the alignment. With alignment 32,
  // a first tensor of 360 bytes forces the second to offset 384; a gap, an overlap or another
  // order is refused.
  std::uint64_t expected = 0;
  for (auto& t : f.tensors) {
    // Take the size out before end is overwritten below with the absolute end position.
    std::uint64_t size = t.end;
    if (t.offset != expected)
      return bad(fmt::format("the tensor {} lies at {}, not at {}", t.name, t.offset, expected));
    if (__builtin_add_overflow(data_start, t.offset, &t.begin) ||
        __builtin_add_overflow(t.begin, size, &t.end))
      return bad(fmt::format("the tensor {} lies beyond 2^64", t.name));
    std::uint64_t padded;
    if (__builtin_add_overflow(size, (align - size % align) % align, &padded) ||
        __builtin_add_overflow(expected, padded, &expected))
      return bad("the data length overflows");
  }
  // The padding after the last tensor is counted in, so data_end can lie past that tensor's end.
  if (__builtin_add_overflow(data_start, expected, &f.data_end))
    return bad("the file length overflows");
  return f;
}

#undef TRY

// Scans linearly and returns a pointer into the metadata, which stays valid only while that
// container is unchanged.
const GgufValue* GgufFile::find(std::string_view key) const {
  for (const auto& [k, v] : metadata)
    if (k == key) return &v;
  return nullptr;
}

// Looks up "prefix.suffix" and accepts any integer width. A missing key, a negative number, and a
// bool, float, string or array all give nullopt, so the caller cannot tell these cases apart.
std::optional<std::uint64_t> GgufFile::get_uint(std::string_view prefix,
                                                std::string_view suffix) const {
  std::string key = fmt::format("{}.{}", prefix, suffix);
  const GgufValue* v = find(key);
  if (!v) return std::nullopt;
  return std::visit(
      [](const auto& x) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                      std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
          return static_cast<std::uint64_t>(x);
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          if (x < 0) return std::nullopt;
          return static_cast<std::uint64_t>(x);
        } else {
          return std::nullopt;
        }
      },
      *v);
}

std::optional<std::string> GgufFile::get_string(std::string_view key) const {
  const GgufValue* v = find(key);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

std::optional<std::string> gguf_architecture(const GgufFile& file) {
  return file.get_string("general.architecture");
}

const GgufValue* gguf_metadata(const GgufFile& file, std::string_view key) {
  return file.find(key);
}

bool is_embedding_model(const GgufFile& file) {
  // A file that names no architecture is looked up under the "llama" prefix. Only the presence of
  // the key counts, not its value.
  const std::string arch = gguf_architecture(file).value_or("llama");
  return gguf_metadata(file, arch + ".pooling_type") != nullptr;
}

std::optional<std::uint32_t> GgufFile::layer_count() const {
  auto arch = get_string("general.architecture");
  if (!arch) return std::nullopt;
  auto blocks = get_uint(*arch, "block_count");
  if (!blocks || *blocks >= (std::uint64_t{1} << 32)) return std::nullopt;
  std::uint64_t n = *blocks;
  // The extra layers are taken off the block count: 62 blocks with 1 extra give 61. The comparison
  // avoids unsigned wraparound by giving 0 when the extra count is as large or larger. An extra
  // count that does not fit 32 bits is ignored.
  if (auto extra = get_uint(*arch, "nextn_predict_layers");
      extra && *extra < (std::uint64_t{1} << 32))
    n = *extra >= n ? 0 : n - *extra;
  return static_cast<std::uint32_t>(n);
}

const GgufTensor* GgufFile::tensor(std::string_view name) const {
  for (const auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

namespace {
// Expects a nonzero a; for example 360 rounded to 32 is 391 / 32 * 32, which is 384.
std::uint64_t round_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }
}  // namespace

// Keeps the metadata byte for byte and writes new tensor entries, whose offsets are packed from 0
// in the order of kept. In the result, positions[i] is the absolute place in the new file where
// the data of kept[i] belongs.
Result<CompactHeader> compact_gguf_header(const GgufFile& file,
                                          std::span<const std::uint8_t> metadata,
                                          std::span<const GgufTensor> kept) {
  // The metadata count is written from the parsed file, so the bytes must be the complete section
  // it describes.
  if (metadata.size() != file.metadata_end - kGgufMetadataStart)
    return fail(fmt::format("the metadata section has {} bytes, not {}", metadata.size(),
                            file.metadata_end - kGgufMetadataStart));
  CompactHeader out;
  Bytes& b = out.header;
  b.insert(b.end(), {'G', 'G', 'U', 'F'});
  append_little_u32(b, file.version);
  append_little_u64(b, kept.size());
  append_little_u64(b, file.metadata_count);
  b.insert(b.end(), metadata.begin(), metadata.end());
  std::uint64_t offset = 0;
  std::vector<std::uint64_t> offsets;
  for (const auto& t : kept) {
    append_little_u64(b, t.name.size());
    b.insert(b.end(), t.name.begin(), t.name.end());
    append_little_u32(
        b, static_cast<std::uint32_t>(std::min<std::size_t>(t.dims.size(), 0xFFFFFFFFu)));
    for (auto d : t.dims) append_little_u64(b, d);
    append_little_u32(b, t.type);
    append_little_u64(b, offset);
    offsets.push_back(offset);
    // Uses the file's own alignment, because the copied metadata still declares it to whoever
    // reads the new file.
    offset += round_up(t.size(), file.alignment);
  }
  // Padding must come before the positions are computed, since only now is b.size() the start of
  // the data.
  b.resize(round_up(b.size(), file.alignment), 0);
  for (auto o : offsets) out.positions.push_back(b.size() + o);
  return out;
}

// Repeats the packing of compact_gguf_header, including the padding after the last tensor. Here
// data_start is the length of the padded compact header.
std::uint64_t compact_data_length(std::uint64_t data_start, std::span<const GgufTensor> kept,
                                  std::uint64_t alignment) {
  std::uint64_t n = data_start;
  for (const auto& t : kept) n += round_up(t.size(), alignment);
  return n;
}

// Turns general.name into a name of ASCII letters, digits, "-", "." and "_". "My Model (v2)"
// becomes "My-Model--v2-" and, with the outer dashes trimmed, "My-Model--v2". When nothing is
// left, the first 6 bytes of the hash supply the name.
std::string default_model_name(const GgufFile& file, std::span<const std::uint8_t, 32> hash) {
  std::string out;
  if (auto name = file.get_string("general.name")) {
    // One "-" per character (code point), not per byte.
    const std::string& s = *name;
    for (std::size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // The lead byte tells how long a UTF-8 sequence is, so a two-byte letter yields one dash.
      std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (c < 0x80 && (std::isalnum(c) || c == '-' || c == '.' || c == '_'))
        out.push_back(static_cast<char>(c));
      else
        out.push_back('-');
      // The cap keeps i within the string when a sequence is cut off at the end.
      i += std::min(len, s.size() - i);
    }
    std::size_t a = out.find_first_not_of('-');
    if (a == std::string::npos)
      out.clear();
    else
      out = out.substr(a, out.find_last_not_of('-') - a + 1);
  }
  if (out.empty()) out = "model-" + to_hex(hash.first<6>());
  return out;
}

}  // namespace tavrin::store
