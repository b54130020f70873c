// Frames on ring links: headers, limits, the frame reader of a link, confirmations, request ids,
// step counters.
#include "tavrin/ring/frames.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/endian/conversion.hpp>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "tavrin/platform/this_process.hpp"
#include "tavrin/protocol/f8.hpp"
#include "tavrin/ring/context.hpp"

namespace tavrin::ring {

// Builds and checks the headers of ring frames, reads a link's frames into a queue, and hands out
// request ids. The header builders all end in one function that refuses counts too large for the
// 16-bit fields. The link reader parses a header, checks it against the limits, reads the payload,
// queues the frame and then confirms it if it is a copy. Readers of one session share a
// `SessionLinks`: its lock and confirmation stream, and the count of live readers by which the
// last one to end reports the departure.
Result<HiddenFrameHeader> make_frame_header(DType dtype, std::uint16_t flags,
                                            std::uint64_t request_id, std::uint32_t generated,
                                            std::uint32_t position, std::size_t token_count,
                                            std::size_t hidden_size) {
  if (hidden_size > 0xFFFF || token_count > 0xFFFF) return fail(std::string(kTooLargeNumber));
  auto h = protocol::new_frame_header(dtype, flags, request_id, generated, position,
                                      static_cast<std::uint16_t>(token_count),
                                      static_cast<std::uint16_t>(hidden_size));
  if (!h) return fail(h.error().text());
  return *h;
}

Result<HiddenFrameHeader> token_frame_header(const RingContext& context, std::uint64_t request_id,
                                             std::uint32_t generated, std::uint32_t position,
                                             std::size_t token_count) {
  return make_frame_header(context.wire, kTokens | kCopy, request_id, generated, position,
                           token_count, context.hidden_size);
}

Result<HiddenFrameHeader> hidden_frame_header(const RingContext& context, std::uint64_t request_id,
                                              std::uint32_t generated, std::uint32_t position,
                                              std::size_t token_count, bool to_output_head) {
  return make_frame_header(context.wire, to_output_head ? kToOutputHead : 0, request_id, generated,
                           position, token_count, context.hidden_size);
}

std::array<std::uint8_t, 2> frame_kind_bits(const HiddenFrameHeader& header) {
  std::array<std::uint8_t, 2> bits{};
  bits[0] = is_plain_copy(header) ? 1 : 0;
  // The two flags have a bit each, so a frame with both gives 3.
  if (header.flags & kCacheLost) bits[1] |= 1;
  if (header.flags & kControl) bits[1] |= 2;
  return bits;
}

bool is_plain_copy(const HiddenFrameHeader& header) {
  // `kTokens` is not in the mask, so a copy of tokens is plain too; a control, cache-lost or
  // spot-check flag beside `kCopy` makes it not plain.
  return (header.flags & (kControl | kCacheLost | kSpotCheck | kCopy)) == kCopy;
}

FrameLimits FrameLimits::of(std::uint32_t hidden_size, std::uint32_t max_tokens) {
  FrameLimits l;
  // Clamped before the narrowing cast: 70000 becomes 65535, where the cast alone would give 4464.
  l.hidden_width = static_cast<std::uint16_t>(std::min<std::uint32_t>(hidden_size, 0xFFFF));
  l.max_tokens = static_cast<std::uint16_t>(std::min<std::uint32_t>(max_tokens, 0xFFFF));
  return l;
}

Result<void> check_frame_limits(const FrameLimits& limits, const HiddenFrameHeader& header) {
  if (header.token_count > limits.max_tokens)
    return fail(fmt::format("too many rows ({})", header.token_count));
  // Token, cache-lost and control frames pass with any width here; other frames must have the
  // ring's width or the check width.
  if (!(header.flags & (kTokens | kCacheLost | kControl)) &&
      header.hidden_dim != limits.hidden_width && header.hidden_dim != limits.check_width)
    return fail(fmt::format("a frame of width {}", header.hidden_dim));
  // 64 bits keep the product below from wrapping. With 4096 as the larger width and 512 tokens,
  // the most is (4096 * 4 + 4) * 512 = 8390656 bytes.
  const std::uint64_t wider = std::max(limits.hidden_width, limits.check_width);
  if (header.payload_len > (wider * 4 + 4) * limits.max_tokens)
    return fail(fmt::format("a payload too large ({} bytes)", header.payload_len));
  return {};
}

Bytes encode_rows(DType wire, std::uint32_t hidden_size, Bytes rows) {
  if (wire != DType::F8E4M3) return rows;
  std::vector<float> values(rows.size() / 4);
  // Copied rather than cast: reading the byte buffer through a float pointer would be undefined
  // behaviour.
  std::memcpy(values.data(), rows.data(), values.size() * 4);
  return protocol::encode_f8_rows(values, hidden_size);
}

Bytes encode_rows(const RingContext& context, Bytes rows) {
  return encode_rows(context.wire, context.hidden_size, std::move(rows));
}

std::array<std::uint8_t, 12> CopyConfirmation::encode() const {
  // Eight bytes of request id, then four of position, both little-endian. `decode` reads the same
  // layout, so the two must change together.
  std::array<std::uint8_t, 12> b{};
  boost::endian::store_little_u64(b.data(), request_id);
  boost::endian::store_little_u32(b.data() + 8, position);
  return b;
}

CopyConfirmation CopyConfirmation::decode(std::span<const std::uint8_t, 12> bytes) {
  return CopyConfirmation{boost::endian::load_little_u64(bytes.data()),
                          boost::endian::load_little_u32(bytes.data() + 8)};
}

std::size_t payload_bytes(const LinkEvent& event) {
  const auto* f = std::get_if<ReceivedFrame>(&event);
  return f ? f->payload.size() : 0;
}

Channel<LinkEvent> make_frame_queue(asio::any_io_executor ex) {
  return make_channel<LinkEvent>(std::move(ex), kFrameQueueCapacity, kFrameQueueBytes,
                                 payload_bytes);
}

bool is_clean_close(const std::optional<network::CloseInfo>& info) {
  // A close with an empty reason is not clean: the head closes with code 0 and "done" after a
  // normal finish, but with code 0 and no reason when a request fails.
  return info && info->kind == network::CloseInfo::Kind::application && info->by_peer &&
         info->code == 0 && !info->reason.empty();
}

Task<bool> departure_is_clean(const network::Connection& connection) {
  if (auto info = connection.close_info()) co_return is_clean_close(info);
  using namespace asio::experimental::awaitable_operators;
  // The connection may not be closed yet when its frames end, so the close gets three seconds to
  // show up. If the limit passes first, there is still no close info and the departure counts as
  // not clean.
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(3));
  boost::system::error_code ec;
  co_await (connection.wait_closed() ||
            limit.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  co_return is_clean_close(connection.close_info());
}

namespace {

// Reads a frame header: nothing at a clean end before its first byte or on any failure.
Task<std::optional<std::array<std::uint8_t, 32>>> read_header_bytes(network::Stream& link) {
  std::array<std::uint8_t, 32> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    // A read may bring fewer bytes than asked for: after 20 of the 32, the next one asks for the
    // remaining 12.
    auto n = co_await link.read_some(std::span<std::uint8_t>(buf.data() + got, buf.size() - got));
    if (!n || *n == 0) co_return std::nullopt;
    got += *n;
  }
  co_return buf;
}

}  // namespace

Task<void> read_link_frames(network::Stream link, network::Connection connection, NodeId peer,
                            std::uint64_t session, std::size_t window, FrameQueueSender queue,
                            std::shared_ptr<SessionLinks> links,
                            std::shared_ptr<WorkAccounting> work, FrameLimits limits) {
  bool queue_closed = false;
  for (;;) {
    auto raw = co_await read_header_bytes(link);
    if (!raw) break;
    auto header = protocol::parse_frame_header(raw->data(), raw->size());
    if (!header) break;
    if (!check_frame_limits(limits, *header)) break;
    // The length comes from the peer, so the buffer is allocated only after the limits have
    // bounded it.
    Bytes payload(header->payload_len);
    if (!payload.empty()) {
      if (!co_await link.read_exact(payload)) break;
    }
    // Copies and control frames do not count as received tokens, and without a `work` nothing is
    // counted.
    if (!(header->flags & (kCopy | kControl)) && work) {
      WorkCounts d;
      d.tokens_received = header->token_count;
      work->add_work(header->request_id, d);
    }
    const HiddenFrameHeader h = *header;
    // Named first: g++ 12 destroys aggregate temporaries of an awaited call twice.
    LinkEvent event(ReceivedFrame{std::move(payload), h, session, peer, window, connection});
    // A refused send ends the reader, and the flag keeps it from sending a departure into the same
    // queue.
    if (!co_await queue.send(std::move(event))) {
      queue_closed = true;
      break;
    }
    // A copy is confirmed only after the queue has taken it. The header comes from `h`, since the
    // event has been moved away.
    if (h.flags & kCopy) {
      // Held while the stream is opened and written, so that readers sharing these links open one
      // stream and their 12-byte records do not mix.
      auto guard = co_await links->confirm_lock.lock();
      if (!links->confirmations) {
        // If opening fails, this copy goes unconfirmed and the next one tries again.
        auto s = co_await connection.open_stream();
        if (s) links->confirmations.emplace(std::move(*s));
      }
      if (links->confirmations) {
        // The position is one past the copy's last token: 32 tokens from position 128 confirm 160.
        auto bytes = CopyConfirmation{h.request_id, h.position + h.token_count}.encode();
        (void)co_await links->confirmations->write(bytes);
      }
    }
  }
  if (links->live_readers > 0) --links->live_readers;
  // Readers that end while others still live stop here, so that one stream's end is not taken for
  // the peer's departure.
  if (queue_closed || links->live_readers != 0 || queue.closed()) co_return;
  const bool clean = co_await departure_is_clean(connection);
  LinkEvent departure(Departure{session, peer, clean});
  (void)co_await queue.send(std::move(departure));
}

std::uint32_t request_id_salt() {
  // Initialized once, even with concurrent first callers, so that the whole process uses one salt.
  static const std::uint32_t salt = [] {
    std::random_device rd;
    const auto now =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::uint64_t x = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ now;
    // The multiplication carries low bits upwards, which is why the salt is taken from the top 31
    // bits.
    x = (x ^ (x >> 31)) * 0xbf58476d1ce4e5b9ULL;
    // Below 2^31, so that the low half does not wrap in a long-lived process.
    return static_cast<std::uint32_t>(x >> 33);
  }();
  return salt;
}

std::uint64_t request_id_of(std::uint32_t pid, std::uint32_t salt, std::uint32_t n) {
  // Added in 64 bits and folded into 1 to 0xFFFFFFFF, so the low half is never 0: a sum of
  // 0xFFFFFFFE gives 0xFFFFFFFF, and the next sum gives 1.
  const std::uint32_t low =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(salt) + n) % 0xFFFFFFFFULL) + 1;
  return static_cast<std::uint64_t>(pid) << 32 | low;
}

std::uint64_t next_request_id() {
  static std::atomic<std::uint32_t> counter{0};
  return request_id_of(platform::this_process_id(), request_id_salt(), counter.fetch_add(1));
}

}  // namespace tavrin::ring
