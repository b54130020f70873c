#pragma once
// One stream's buffers and flags, shared by its handle (Stream) and its connection.
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "signal.hpp"
#include "tavrin/common/encoding.hpp"

namespace tavrin::network::detail {

struct StreamState {
  StreamState(const boost::asio::any_io_executor& ex, std::int64_t i)
      : id(i), readable(ex), writable(ex) {}
  std::int64_t id;

  // Receiving: chunks as they arrived, the first one read from rx_front_off on.
  std::deque<Bytes> rx;
  std::size_t rx_front_off = 0;
  std::size_t rx_bytes = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_discard = false;  // the owner went away: data is dropped as it comes

  // Sending: chunks from the first unacknowledged byte on; ngtcp2 keeps pointers into them.
  std::deque<Bytes> tx;
  std::uint64_t tx_base = 0;   // stream offset of tx.front()[0]
  std::uint64_t tx_acked = 0;  // everything below is acknowledged
  std::uint64_t tx_sent = 0;   // everything below was handed to ngtcp2
  std::uint64_t tx_end = 0;    // everything below was written by the owner
  std::size_t tx_idx = 0;      // chunk holding tx_sent
  std::size_t tx_idx_off = 0;  // its offset in that chunk
  bool fin_wanted = false;
  bool fin_sent = false;
  bool in_send_queue = false;
  std::optional<std::uint64_t> tx_stopped;  // the peer asked us to stop sending
  bool reset_local = false;
  bool closed = false;

  Signal readable;
  Signal writable;

  bool has_unsent() const { return tx_sent < tx_end || (fin_wanted && !fin_sent); }
  // Whether the connection may put more of this stream into packets.
  bool sendable() const { return !closed && !reset_local && !tx_stopped && has_unsent(); }

  // Moves what has arrived into `buffer`, as much as fits; the count moved.
  std::size_t take(std::span<std::uint8_t> buffer);
  // Room for more bytes before the owner must wait for acknowledgements.
  std::size_t send_room() const;
  // Queues bytes for sending: into the last chunk while it has room (a chunk never reallocates,
  // for ngtcp2 points into it), else into a new one.
  void append(std::span<const std::uint8_t> data);
  // The unsent bytes as ngtcp2 vectors, at most `max` of them; `all` tells whether they reach
  // the end of what was written.
  std::size_t unsent(ngtcp2_vec* vecs, std::size_t max, bool& all) const;
  // Moves the sent position over `n` bytes that went into a packet.
  void mark_sent(std::uint64_t n);
  // Drops the chunks acknowledged up to `end`.
  void acknowledge(std::uint64_t end);
};

// Installs the stream callbacks (data, acknowledgements, resets, limits) in ngtcp2's table.
void set_stream_callbacks(ngtcp2_callbacks& cb);

}  // namespace tavrin::network::detail
