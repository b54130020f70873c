// Readers of the command line's values: addresses, integers, windows, node ids, hashes and words.
#include "tavrin/cli/values.hpp"

#include <sodium.h>

#include <cstdlib>
#include <fmt/format.h>

#include "tavrin/cli/text.hpp"
#include "tavrin/common/base32.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/common/trim.hpp"
#include "tavrin/common/utf8.hpp"

namespace tavrin::cli {
namespace {

// Turns text into typed values or an error message, with no state kept between calls. Both integer
// widths share one digit loop, and windows and times of day are split at a separator and handed to
// the 32-bit reader. Node ids and model hashes share one 32-byte reader, and node ids must also be
// valid curve points. The API key comes from the environment instead, and whether it may be absent
// depends on the address served.
template <class T>
Result<T> parse_unsigned(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  // One leading plus is dropped, so "+3" reads as 3, while "+" alone gets the digit message and
  // not the empty one.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return fail("invalid digit found in string");
  }
  T value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    T digit = static_cast<T>(c - '0');
    // Tested before multiplying, so value never wraps. For 32 bits, 429496729 followed by 5
    // passes, as (4294967295 - 5) / 10 is 429496729; followed by 6 the limit is 429496728 and the
    // flag is set.
    if (value > (static_cast<T>(-1) - digit) / 10)
      overflow = true;
    else
      value = value * 10 + digit;
  }
  // Reported only after the loop, so a bad digit later in an overlong number wins over the
  // overflow.
  if (overflow) return fail("number too large to fit in target type");
  return value;
}

}  // namespace

Result<SocketAddress> parse_socket_address(std::string_view text) {
  return tavrin::parse_socket_address(text, SocketAddressForm::CommandLine);
}

Result<std::uint32_t> parse_u32(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text);
}
Result<std::uint64_t> parse_u64(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}

// Spaces around either number are dropped, and begin must lie below end, so a returned window
// holds at least one layer.
Result<LayerWindow> parse_ring_window(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail(fmt::format("expected begin:end, got {}", text));
  std::string_view a = text.substr(0, colon), b = text.substr(colon + 1);
  auto begin = parse_u32(trim(a));
  if (!begin) return fail(fmt::format("bad layer {}", a));
  auto end = parse_u32(trim(b));
  if (!end) return fail(fmt::format("bad layer {}", b));
  if (*begin >= *end) return fail(fmt::format("the window {} is empty", text));
  return LayerWindow{*begin, *end};
}

// The common reader takes upper case only.
std::optional<std::vector<std::uint8_t>> from_base32_unpadded(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto bytes = from_base32(upper);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

namespace {
// Length alone picks the encoding: 64 characters are read as hex, in lower case only, and any
// other length as base32 in either case.
Result<Hash32> read_key32(std::string_view text) {
  std::optional<Bytes> bytes;
  if (text.size() == 64) {
    for (char c : text)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
        return fail("expected 64 lower-case hexadecimal digits");
    bytes = from_hex(text);
  } else {
    bytes = from_base32_unpadded(text);
    if (!bytes) return fail("expected 64 hexadecimal digits or 52 base32 characters");
  }
  // The copy below has no bound of its own, so the length must be settled here.
  if (!bytes || bytes->size() != 32)
    return fail(fmt::format("expected 32 bytes, got {}", bytes ? bytes->size() : 0));
  Hash32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}
}  // namespace

Result<NodeId> parse_node_id(std::string_view text) {
  auto key = read_key32(text);
  if (!key) return std::unexpected(key.error());
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return fail("the cryptography library did not start");
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1)
    return fail("not a valid Ed25519 public key");
  return NodeId{*key};
}

// A hash is no curve point, so it skips the check that parse_node_id makes.
Result<Hash32> parse_model_hash(std::string_view text) { return read_key32(text); }

Result<PeerAddress> parse_peer_address(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos)
    return fail(fmt::format("expected <node id>@<ip:port>, got {}", text));
  auto node = parse_node_id(text.substr(0, at));
  if (!node) return fail(fmt::format("node id: {}", node.error().message));
  auto addr = parse_socket_address(text.substr(at + 1));
  if (!addr) return fail(fmt::format("address: {}", addr.error().message));
  return PeerAddress{*node, *addr};
}

// Words match in exact case. Values are written out because they are not positions: sycl is 8 and
// no word has 7.
Result<std::uint32_t> parse_backend_word(std::string_view text) {
  static constexpr std::pair<std::string_view, std::uint32_t> kWords[] = {
      {"auto", 0},   {"cpu", 1},   {"cuda", 2},   {"hip", 3},
      {"vulkan", 4}, {"metal", 5}, {"opencl", 6}, {"sycl", 8}};
  for (auto [w, v] : kWords)
    if (w == text) return v;
  return fail(fmt::format("unknown backend {}", text));
}

// Empty text counts as f16.
Result<std::uint32_t> parse_kv_cache_type(std::string_view text) {
  if (text == "f16" || text.empty()) return 0u;
  if (text == "q8_0" || text == "q8") return 1u;
  if (text == "q4_0" || text == "q4") return 2u;
  return fail(fmt::format("unknown KV cache type {}: f16, q8_0 or q4_0", text));
}

// These numbers differ from the cache types: f16 is 1 here and 0 there.
Result<std::uint32_t> parse_wire_format(std::string_view text) {
  if (text == "f32") return 0u;
  if (text == "f16") return 1u;
  if (text == "bf16") return 2u;
  if (text == "f8") return 3u;
  return fail(fmt::format("unknown wire format {}; use f16, bf16, f32 or f8", text));
}

// Gives hour * 60 + minute without holding them to 23 and 59: "8:5" is 485 and "25:00" is 1500.
Result<std::uint32_t> parse_time_of_day(std::string_view text) {
  text = trim_unicode(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail("a time is HH:MM");
  auto hour = parse_u32(text.substr(0, colon));
  if (!hour) return std::unexpected(hour.error());
  auto minute = parse_u32(text.substr(colon + 1));
  if (!minute) return std::unexpected(minute.error());
  // Summed in 64 bits so that the range test sees the true total: 71582788:15 gives exactly
  // 4294967295 and still fits.
  std::uint64_t total = std::uint64_t{*hour} * 60 + *minute;
  if (total > 0xffffffffu) return fail("number too large to fit in target type");
  return static_cast<std::uint32_t>(total);
}

// The start may be later than the end, as in 19:00-08:00.
Result<HoursSpan> parse_hours_window(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return fail("hours are HH:MM-HH:MM");
  auto start = parse_time_of_day(text.substr(0, dash));
  if (!start) return std::unexpected(start.error());
  auto end = parse_time_of_day(text.substr(dash + 1));
  if (!end) return std::unexpected(end.error());
  return HoursSpan{*start, *end, 0};
}

// A usable key is returned even for a loopback address. Without one, loopback succeeds with an
// empty optional and any other address is an error.
Result<std::optional<std::string>> api_key_from_env(const SocketAddress& api) {
  if (const char* v = std::getenv("TAVRIN_API_KEY"); v != nullptr && *v != '\0' && is_valid_utf8(v))
    return std::optional<std::string>(v);
  if (api.is_loopback()) return std::optional<std::string>();
  return fail(fmt::format(
      "the control API on {} would let other devices run models and change the cluster: set "
      "TAVRIN_API_KEY, which they must then give",
      api.text()));
}

}  // namespace tavrin::cli
