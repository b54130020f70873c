// The blob transfer between members, both sides.
#include "tavrin/service/fetch/blob_fetch.hpp"

#include <boost/endian/conversion.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <utility>

#include "tavrin/network/run.hpp"
#include "tavrin/ring/engine.hpp"

#include "tavrin/store/blob_wire.hpp"
#include "tavrin/store/gguf.hpp"

namespace tavrin::service::fetch {
namespace wire = store::wire;
using store::ChunkRange;
using store::kChunkSize;

namespace {

std::uint64_t chunk_count(std::uint64_t size) {
  return size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize;
}

// One slice of a blob the store holds whole: its bytes, checked against the blob's tree, and
// their proof.
Result<Bytes> slice_frame(const store::BlobStore& blobs, const store::Hash& hash,
                          std::uint64_t size, ChunkRange c) {
  auto proof = blobs.proof(hash, c);
  if (!proof) return std::unexpected(proof.error());
  Bytes data;
  store::ByteRange range{c.begin * kChunkSize, std::min(c.end * kChunkSize, size)};
  data.reserve(range.size());
  auto read = blobs.export_range(
      hash, range, [&](std::uint64_t, std::span<const std::uint8_t> bytes) -> Result<void> {
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return wire::encode_slice(c.begin, *proof, data);
}

// The frames of a few slices, made on the pool; those made before a failure, then the failure.
struct Frames {
  std::vector<Bytes> frames;
  std::optional<Error> failure;
};

network::Task<Frames> frames_on_pool(const store::BlobStore& blobs, store::Hash hash,
                                     std::uint64_t size, std::vector<ChunkRange> slices) {
  // Named first, each: g++ 12 destroys class temporaries of an awaited expression twice.
  auto work = [&blobs, hash, size, slices = std::move(slices)]() -> Result<Frames> {
    Frames out;
    for (const auto& c : slices) {
      auto frame = slice_frame(blobs, hash, size, c);
      if (!frame) {
        out.failure = frame.error();
        break;
      }
      out.frames.push_back(std::move(*frame));
    }
    return out;
  };
  auto running = ring::run_on_engine(std::move(work));
  auto made = co_await std::move(running);
  if (!made) co_return Frames{{}, made.error()};
  co_return std::move(*made);
}

network::Task<Result<void>> write_frames(network::Stream& stream, std::vector<Bytes> frames) {
  for (const auto& frame : frames)
    if (auto w = co_await stream.write(frame); !w) co_return w;
  co_return Result<void>{};
}

// What the other device is told when this store fails to read what it asked for. The store's own
// words name files of this computer, so they are said here and the other device hears neutral
// ones.
std::string unreadable(const store::Hash& hash, const Error& error, const core::Output& output) {
  output.to_errors(fmt::format("tavrin: a fetch of {} from this device failed: {}\n", hash.hex(),
                               error.message));
  return std::string(kStoreUnreadable);
}

// The answer to one request on its stream: the size with its proof, the slices, then done; or a
// refusal.
network::Task<Result<void>> answer_request(store::ModelStore& models, network::Stream& stream,
                                           const core::Output& output) {
  std::array<std::uint8_t, wire::kRequestHead> head{};
  if (auto r = co_await stream.read_exact(head); !r) co_return r;
  store::Hash hash;
  auto count = wire::decode_request_head(head, hash);
  if (!count) {
    const Bytes refusal = wire::encode_error(count.error().message);
    (void)co_await stream.write(refusal);
    co_return co_await stream.finish();
  }
  Bytes range_bytes(static_cast<std::size_t>(*count) * wire::kRangeBytes);
  if (auto r = co_await stream.read_exact(range_bytes); !r) co_return r;
  auto write_error = [&](const std::string& text) -> network::Task<Result<void>> {
    const Bytes refusal = wire::encode_error(text);
    if (auto w = co_await stream.write(refusal); !w) co_return w;
    co_return co_await stream.finish();
  };
  auto ranges = wire::decode_ranges(range_bytes);
  if (!ranges) {
    const std::string why = ranges.error().message;
    co_return co_await write_error(why);
  }
  // A data file deleted from under this store leaves it holding none of the blob: the member
  // hears that it lacks it, and asks another.
  if (auto lost = models.store->recover_lost_data(hash); lost && *lost)
    output.to_errors(fmt::format("tavrin: {}\n", **lost));
  auto info = models.store->blob(hash);
  if (!info) {
    const std::string why = unreadable(hash, info.error(), output);
    co_return co_await write_error(why);
  }
  if (!*info || !(*info)->complete) {
    const std::string why(kNotAllHere);
    co_return co_await write_error(why);
  }
  const std::uint64_t size = (*info)->size, chunks = chunk_count(size);
  const Bytes size_frame = wire::encode_size(size);
  if (auto w = co_await stream.write(size_frame); !w) co_return w;
  auto last = slice_frame(*models.store, hash, size, {chunks - 1, chunks});
  if (!last) {
    const std::string why = unreadable(hash, last.error(), output);
    co_return co_await write_error(why);
  }
  if (auto w = co_await stream.write(*last); !w) co_return w;
  // Ranges past the blob's end are cut at its end: a header probe may ask beyond a small blob.
  std::vector<ChunkRange> slices;
  for (const auto& r : *ranges)
    for (std::uint64_t at = r.begin; at < std::min(r.end, chunks); at += wire::kSliceChunks)
      slices.push_back({at, std::min({r.end, chunks, at + wire::kSliceChunks})});
  // The next few slices are read and checked on the pool while the last ones go out.
  store::BlobStore& blobs = *models.store;
  auto batch = [&](std::size_t from) {
    return std::vector<ChunkRange>(
        slices.begin() + static_cast<std::ptrdiff_t>(from),
        slices.begin() + static_cast<std::ptrdiff_t>(std::min(slices.size(), from + kStoreBatch)));
  };
  Frames ready;
  if (!slices.empty()) {
    auto first = batch(0);  // named: see frames_on_pool
    ready = co_await frames_on_pool(blobs, hash, size, std::move(first));
  }
  for (std::size_t at = kStoreBatch;; at += kStoreBatch) {
    Result<void> sent;
    Frames next;
    const std::optional<Error> failure = ready.failure;
    if (at < slices.size() && !failure) {
      using namespace boost::asio::experimental::awaitable_operators;
      auto sending = write_frames(stream, std::move(ready.frames));
      auto after = batch(at);
      auto making = frames_on_pool(blobs, hash, size, std::move(after));
      auto together = std::move(sending) && std::move(making);
      auto both = co_await std::move(together);
      sent = std::move(std::get<0>(both));
      next = std::move(std::get<1>(both));
    } else {
      sent = co_await write_frames(stream, std::move(ready.frames));
    }
    if (!sent) co_return sent;
    if (failure) {
      const std::string why = unreadable(hash, *failure, output);
      co_return co_await write_error(why);
    }
    if (at >= slices.size()) break;
    ready = std::move(next);
  }
  const Bytes done = wire::encode_done();
  if (auto w = co_await stream.write(done); !w) co_return w;
  co_return co_await stream.finish();
}

std::string from_other(std::string_view cause) {
  return fmt::format("{}: {}", kFetchingFromOther, cause);
}

struct Slice {
  std::uint64_t first_chunk = 0;
  std::vector<store::TreeNode> proof;
  Bytes data;
};

// Reads the rest of a slice frame after its kind byte.
network::Task<Result<Slice>> read_slice(network::Stream& stream) {
  std::array<std::uint8_t, wire::kSliceHead> head{};
  if (auto r = co_await stream.read_exact(head); !r) co_return std::unexpected(r.error());
  auto h = wire::decode_slice_head(head);
  if (!h) co_return std::unexpected(h.error());
  Bytes nodes(static_cast<std::size_t>(h->node_count) * wire::kNodeBytes);
  if (auto r = co_await stream.read_exact(nodes); !r) co_return std::unexpected(r.error());
  auto proof = wire::decode_nodes(nodes);
  if (!proof) co_return std::unexpected(proof.error());
  Slice p;
  p.first_chunk = h->first_chunk;
  p.proof = std::move(*proof);
  p.data.resize(h->data_len);
  if (auto r = co_await stream.read_exact(p.data); !r) co_return std::unexpected(r.error());
  co_return p;
}

network::Task<Result<std::string>> read_error_text(network::Stream& stream) {
  std::array<std::uint8_t, 2> len{};
  if (auto r = co_await stream.read_exact(len); !r) co_return std::unexpected(r.error());
  std::string text(boost::endian::load_little_u16(len.data()), '\0');
  if (auto r = co_await stream.read_exact(
          std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
      !r)
    co_return std::unexpected(r.error());
  co_return text;
}

// One answer frame of the holder, read whole. Its failures are worded for the caller already.
struct HolderAnswer {
  enum Kind { Done, Size, Piece } kind = Done;
  std::uint64_t size = 0;  // Size: the claimed size, proven by `slice` (its last chunk)
  Slice slice;
};

network::Task<Result<HolderAnswer>> read_answer(network::Stream& stream) {
  std::array<std::uint8_t, 1> kind{};
  auto n = co_await stream.read_some(kind);
  if (!n) co_return fail(from_other(n.error().message));
  if (*n == 0) co_return fail(std::string(kFetchStopped));
  const auto frame = static_cast<wire::Frame>(kind[0]);
  HolderAnswer out;
  // An if-chain rather than a switch: g++ 12 destroys a coroutine's locals twice after a
  // co_return from inside a switch.
  if (frame == wire::Frame::Done) co_return out;
  if (frame == wire::Frame::Error) {
    auto text = co_await read_error_text(stream);
    co_return fail(from_other(text ? *text : text.error().message));
  }
  if (frame == wire::Frame::Size) {
    std::array<std::uint8_t, 8> b{};
    if (auto r = co_await stream.read_exact(b); !r) co_return fail(from_other(r.error().message));
    out.kind = HolderAnswer::Size;
    out.size = boost::endian::load_little_u64(b.data());
    auto next = co_await stream.read_some(kind);
    if (!next) co_return fail(from_other(next.error().message));
    if (*next == 0) co_return fail(std::string(kFetchStopped));
    if (static_cast<wire::Frame>(kind[0]) != wire::Frame::Slice)
      co_return fail(from_other("the size came without its proof"));
  } else if (frame == wire::Frame::Slice) {
    out.kind = HolderAnswer::Piece;
  } else {
    co_return fail(from_other(fmt::format("an unknown answer {}", static_cast<unsigned>(kind[0]))));
  }
  auto slice = co_await read_slice(stream);
  if (!slice) co_return fail(from_other(slice.error().message));
  out.slice = std::move(*slice);
  co_return out;
}

// The next answer, or a failure once the holder has sent nothing for `stall`: a member that
// keeps its connection open but stops sending must not hold the fetch for ever.
network::Task<Result<HolderAnswer>> read_answer_within(network::Stream& stream,
                                                       std::chrono::milliseconds stall) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = co_await (read_answer(stream) || network::sleep_for(stall));
  if (raced.index() == 1)
    co_return fail(
        ErrorKind::TimedOut,
        from_other(fmt::format("the other device sent nothing for {} s",
                               std::chrono::duration_cast<std::chrono::seconds>(stall).count())));
  co_return std::move(std::get<0>(raced));
}

// The store's side of a fetch, on the blocking pool so that neither the hashing nor the disk
// holds the endpoint's thread (every connection of the device runs there). Slices are checked
// and written in order until one fails; when `keep` holds the chunks written before them, those
// and the slices are made durable and recorded as held. Gives the chunks written, and the
// failure that stopped the writing, if any.
struct Stored {
  std::vector<ChunkRange> written;
  std::optional<Error> failure;
};

network::Task<Stored> store_slices(store::BlobStore& blobs, store::Hash hash, std::uint64_t size,
                                   std::vector<Slice> slices,
                                   std::optional<std::vector<ChunkRange>> keep) {
  auto work = [&blobs, hash, size, slices = std::move(slices),
               keep = std::move(keep)]() mutable -> Result<Stored> {
    Stored out;
    for (const auto& slice : slices) {
      auto written =
          blobs.write_verified_range(hash, size, slice.first_chunk, slice.data, slice.proof);
      if (!written) {
        out.failure = written.error();
        break;
      }
      out.written.push_back(*written);
    }
    if (keep) {
      keep->insert(keep->end(), out.written.begin(), out.written.end());
      if (auto kept = blobs.keep_written(hash, size, std::move(*keep)); !kept && !out.failure)
        out.failure = kept.error();
    }
    return out;
  };
  auto running = ring::run_on_engine(std::move(work));
  auto stored = co_await std::move(running);
  if (!stored) co_return Stored{{}, stored.error()};
  co_return std::move(*stored);
}

bool within(const std::vector<ChunkRange>& asked, std::uint64_t first, std::uint64_t end) {
  return std::any_of(asked.begin(), asked.end(),
                     [&](const ChunkRange& r) { return r.begin <= first && end <= r.end; });
}

// Wakes the one coroutine that waits on it; the waiter checks its condition before waiting, and
// both run on one thread, so no wake-up is lost.
class Wake {
 public:
  explicit Wake(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  network::Task<void> wait() {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

 private:
  boost::asio::steady_timer timer_;
};

// The slices received and not yet stored, between the stream's reader and the storer. It holds
// at most kFetchQueue slices, the storer at most kStoreBatch more, and the reader one: a fetch
// holds at most (kFetchQueue + kStoreBatch + 1) slices of up to 1 MiB with their proofs.
struct FetchQueue {
  explicit FetchQueue(const boost::asio::any_io_executor& executor)
      : room(executor), arrived(executor), stop(executor) {}
  std::deque<Slice> slices;
  std::optional<std::uint64_t> size;  // known once the member proved it, before any slice
  bool closed = false;                // the reader has ended
  std::optional<Error> failure;       // the storer's
  bool halted = false;                // a slice failed: read no more
  Wake room, arrived, stop;
};

// Reads the answers into `queue` until the holder is done, or until the reading or the storer
// fails. Gives the reading's outcome.
network::Task<Result<void>> read_answers_into(network::Stream& stream, store::BlobStore& blobs,
                                              store::Hash hash,
                                              const std::vector<ChunkRange>& wanted,
                                              const FetchProgress& progress,
                                              std::chrono::milliseconds stall, FetchQueue& queue) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::uint64_t received = 0;
  for (;;) {
    while (queue.slices.size() >= kFetchQueue && !queue.halted) co_await queue.room.wait();
    if (queue.halted) co_return Result<void>{};
    auto reading = read_answer_within(stream, stall);
    auto stopping = queue.stop.wait();
    auto raced = co_await (std::move(reading) || std::move(stopping));
    if (raced.index() == 1) co_return Result<void>{};  // the storer failed; its failure stands
    auto answer = std::move(std::get<0>(raced));
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->kind == HolderAnswer::Done) co_return Result<void>{};
    if (answer->kind == HolderAnswer::Size) {
      if (queue.size) co_return fail(from_other("the size came twice"));
      const std::uint64_t claimed = answer->size;
      if (answer->slice.first_chunk != chunk_count(claimed) - 1)
        co_return fail(from_other("the size came without its proof"));
      const std::uint64_t bytes = answer->slice.data.size();
      auto prove = [&blobs, hash, claimed, last = std::move(answer->slice)] {
        return blobs.put_verified_size(hash, claimed, last.data, last.proof);
      };
      auto proving = ring::run_on_engine(std::move(prove));
      auto proven = co_await std::move(proving);
      if (!proven) co_return fail(from_other(proven.error().message));
      queue.size = claimed;
      received += bytes;
      if (progress) progress(received);
      continue;
    }
    if (!queue.size) co_return fail(from_other("a slice came before the blob's size"));
    Slice& slice = answer->slice;
    const std::uint64_t end =
        slice.first_chunk +
        std::max<std::uint64_t>(1, (slice.data.size() + kChunkSize - 1) / kChunkSize);
    if (!within(wanted, slice.first_chunk, end))
      co_return fail(from_other("the other device sent chunks that were not asked for"));
    received += slice.data.size();
    queue.slices.push_back(std::move(slice));
    queue.arrived.notify();
    if (progress) progress(received);
  }
}

network::Task<Result<void>> read_into(network::Stream& stream, store::BlobStore& blobs,
                                      store::Hash hash, const std::vector<ChunkRange>& wanted,
                                      const FetchProgress& progress,
                                      std::chrono::milliseconds stall, FetchQueue& queue) {
  auto reading = read_answers_into(stream, blobs, hash, wanted, progress, stall, queue);
  auto outcome = co_await std::move(reading);
  queue.closed = true;
  queue.arrived.notify();
  co_return outcome;
}

// Checks and writes the queued slices until the reader has ended and the queue is empty, or a
// slice fails; then makes durable what was written since the last keep. Gives the storing's
// failure, worded for the caller.
network::Task<Result<void>> store_from(store::BlobStore& blobs, store::Hash hash,
                                       FetchQueue& queue) {
  std::vector<ChunkRange> unkept;
  std::uint64_t unkept_bytes = 0;
  for (;;) {
    while (queue.slices.empty() && !queue.closed) co_await queue.arrived.wait();
    if (queue.slices.empty()) break;
    std::vector<Slice> batch;
    std::uint64_t batch_bytes = 0;
    while (!queue.slices.empty() && batch.size() < kStoreBatch) {
      batch_bytes += queue.slices.front().data.size();
      batch.push_back(std::move(queue.slices.front()));
      queue.slices.pop_front();
    }
    queue.room.notify();
    std::optional<std::vector<ChunkRange>> keep;
    if (unkept_bytes + batch_bytes >= kKeepEvery) keep = std::exchange(unkept, {});
    const bool keeping = keep.has_value();
    auto storing = store_slices(blobs, hash, *queue.size, std::move(batch), std::move(keep));
    auto stored = co_await std::move(storing);
    if (keeping) {
      unkept_bytes = 0;
    } else {
      unkept.insert(unkept.end(), stored.written.begin(), stored.written.end());
      unkept_bytes += batch_bytes;
    }
    if (stored.failure) {
      queue.failure = stored.failure;
      queue.halted = true;
      queue.stop.notify();
      queue.room.notify();
      break;
    }
  }
  if (queue.size && !unkept.empty()) {
    auto last = co_await store_slices(blobs, hash, *queue.size, {}, std::exchange(unkept, {}));
    if (last.failure && !queue.failure) queue.failure = last.failure;
  }
  // The store's own failures (its files) are this device's; those of the checks, the bytes'.
  if (queue.failure) {
    const ErrorKind kind = queue.failure->kind;
    if (kind == ErrorKind::Io || kind == ErrorKind::Lost)
      co_return fail(kind, fmt::format("the store: {}", queue.failure->message));
    co_return fail(from_other(queue.failure->message));
  }
  co_return Result<void>{};
}

}  // namespace

network::Task<Result<void>> serve_blobs(std::shared_ptr<store::ModelStore> models,
                                        network::Connection connection, core::Output output) {
  for (;;) {
    auto stream = co_await connection.accept_stream();
    if (!stream) co_return Result<void>{};  // the connection ended
    if (!models) {
      const Bytes refusal = wire::encode_error("this device has no model store");
      (void)co_await stream->write(refusal);
      (void)co_await stream->finish();
      continue;
    }
    if (auto r = co_await answer_request(*models, *stream, output); !r) stream->reset(1);
  }
}

network::Task<Result<void>> fetch_chunks(network::Connection& connection, store::ModelStore& models,
                                         const store::Hash& hash,
                                         const std::vector<ChunkRange>& chunks,
                                         const FetchProgress& progress,
                                         std::chrono::milliseconds stall) {
  std::vector<ChunkRange> wanted;
  if (auto missing = models.store->missing(hash, chunks); missing)
    wanted = std::move(*missing);
  else
    co_return fail(fmt::format("the store: {}", missing.error().message));
  if (wanted.empty()) co_return Result<void>{};
  if (wanted.size() > wire::kMaxRanges)
    co_return fail(from_other("too many ranges in one request"));
  auto stream = co_await connection.open_stream();
  if (!stream) co_return fail(from_other(stream.error().message));
  const Bytes request = wire::encode_request({hash, wanted});
  if (auto w = co_await stream->write(request); !w) co_return fail(from_other(w.error().message));
  if (auto w = co_await stream->finish(); !w) co_return fail(from_other(w.error().message));

  // The reader takes the holder's answers off the stream into a bounded queue; the storer
  // checks and writes the queued slices on the pool, a few per trip. Neither waits for the other
  // but on a full or an empty queue. What was written is made durable and recorded every
  // kKeepEvery bytes, and before the fetch ends in any way, so that every verified slice stays
  // for the next attempt; slices still queued when the reader fails are stored first.
  store::BlobStore& blobs = *models.store;
  const auto executor = co_await boost::asio::this_coro::executor;
  FetchQueue queue(executor);
  auto reading = read_into(*stream, blobs, hash, wanted, progress, stall, queue);
  auto storing = store_from(blobs, hash, queue);
  using namespace boost::asio::experimental::awaitable_operators;
  auto together = std::move(reading) && std::move(storing);  // named: see frames_on_pool
  auto both = co_await std::move(together);
  Result<void> outcome = std::move(std::get<0>(both));
  // A slice that failed stopped the reading, so its failure is the fetch's; a failed last keep
  // yields to the reading's own failure.
  if (auto& stored = std::get<1>(both); !stored && (outcome || queue.halted))
    outcome = std::move(stored);
  co_return outcome;
}

network::Task<Result<store::WindowedModel>> fetch_window(network::Connection& connection,
                                                         store::ModelStore& models,
                                                         store::Hash hash, LayerWindow window,
                                                         std::optional<std::string> name,
                                                         FetchProgress progress,
                                                         std::chrono::milliseconds stall) {
  // The header, in prefixes that grow until the reader has all it needs.
  std::uint64_t probe = store::kFirstHeaderRead;
  store::GgufFile header;
  for (;;) {
    const std::vector<store::ByteRange> prefix{store::ByteRange{0, probe}};
    const auto prefix_chunks = store::chunk_ranges_of(prefix);
    auto got = co_await fetch_chunks(connection, models, hash, prefix_chunks, nullptr, stall);
    if (!got) co_return std::unexpected(got.error());
    auto bytes = store::read_model_bytes(models, hash, {0, probe});
    if (!bytes) co_return std::unexpected(bytes.error());
    auto parsed = store::parse_gguf_header(*bytes);
    if (parsed) {
      header = std::move(*parsed);
      break;
    }
    const auto& e = parsed.error();
    if (e.needs_more() && e.need > probe && bytes->size() >= probe &&
        probe < store::kGgufHeaderCeiling) {
      probe = std::min(std::max(2 * probe, e.need), store::kGgufHeaderCeiling);
      continue;
    }
    co_return fail(fmt::format("{}: {}", kHeaderFromOther, e.text()));
  }
  store::mark_blob_sparse(models, hash);
  auto tagged = store::tag_model(models, hash, name, store::default_model_name(header, hash.bytes));
  if (!tagged) co_return std::unexpected(tagged.error());
  auto model = store::open_model_window(*tagged, hash, std::move(header));
  if (!model) co_return fail(fmt::format("{}: {}", *tagged, model.error().message));
  auto request = store::window_request(*model, window);
  if (!request) co_return std::unexpected(request.error());
  auto held = models.store->holds(hash, request->chunks);
  if (!held) co_return fail(fmt::format("the store: {}", held.error().message));
  if (held->all) co_return std::move(*model);
  auto got = co_await fetch_chunks(connection, models, hash, request->chunks, progress, stall);
  if (!got) co_return std::unexpected(got.error());
  co_return std::move(*model);
}

}  // namespace tavrin::service::fetch
