// The engine process's life, its shared region and its request-response frames.
#include "tavrin/engine_host/transport.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <thread>
#include <utility>

#include <boost/endian/conversion.hpp>

#include "tavrin/common/utf8.hpp"
#include "tavrin/engine_protocol/protocol.hpp"
#include "tavrin/platform/input_wait.hpp"
#include "tavrin/platform/this_process.hpp"

namespace tavrin::engine_host {
namespace {

namespace protocol = engine_protocol;

// Also the threshold in read_exact: with the buffer empty, a request for this many bytes or more
// is read straight into the caller's memory.
constexpr std::size_t kReadBuffer = 8192;
constexpr int kRegionAttempts = 17;

// Shared by every region this process creates. It is atomic, so two threads never draw the same
// number, and the process id in the name keeps other processes apart.
std::atomic<std::uint64_t> g_region_counter{0};

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// How a child's status reads: ChildProcess gives 128 + the signal for a death by a signal.
std::string ended_text(int status) {
  // A status of 137 reads as signal 9, since 137 - 128 = 9. Exactly 128 still counts as an exit
  // status.
  if (status > 128) return fmt::format("the engine stopped (killed by signal {})", status - 128);
  if (status < 0) return "the engine stopped";
  return fmt::format("the engine stopped (exit status {})", status);
}

}  // namespace

void EngineEnd::set(std::string reason) {
  std::lock_guard lock(mutex_);
  // The first reason wins. A later call changes nothing, so a watcher never sees the cause
  // replaced by a consequence.
  if (!reason_) reason_ = std::move(reason);
}

std::optional<std::string> EngineEnd::reason() const {
  std::lock_guard lock(mutex_);
  // Returned as a copy made under the lock, so the caller keeps no reference into a string that
  // another thread may be setting.
  return reason_;
}

// The wait that send_request records when its caller names none. The raw number is cast, so a kind
// with no case of its own, Shutdown among them, gets the 15 seconds at the end.
milliseconds reply_limit(std::uint16_t kind) {
  using K = protocol::RequestKind;
  switch (static_cast<K>(kind)) {
    case K::Hello: return std::chrono::seconds(30);
    case K::InspectModel:
    case K::ListDevices:
    case K::SaveRequest:
    case K::RestoreRequest:
    case K::UnloadShard: return std::chrono::seconds(60);
    // The ones that name their work (a load's file, a run's tokens) say their own time; this is
    // their least.
    // A GPU's timing is its first work: it builds the programs it times first.
    case K::LoadShard:
    case K::Embed:
    case K::ProbeGpu: return std::chrono::seconds(120);
    case K::Run:
    case K::RunMany: return std::chrono::seconds(30);
    default: break;
  }
  return std::chrono::seconds(15);
}

std::string no_answer_text(milliseconds limit) {
  // Whole seconds from ten on: a run's limit is its floor and a little work, which reads as noise.
  const double seconds = static_cast<double>(limit.count()) / 1000.0;
  // A limit of 30250 ms reads as "30 s", while 1500 ms keeps its fraction and reads as "1.5 s".
  if (seconds >= 10)
    return fmt::format("the engine did not answer within {:.0f} s and was stopped", seconds);
  return fmt::format("the engine did not answer within {:g} s and was stopped", seconds);
}

// Rounds up to a whole number of granules. One byte over a granule becomes two granules, an exact
// multiple stays as it is, and zero gives one granule, so no region is ever empty.
std::uint64_t round_region_size(std::uint64_t size) {
  constexpr std::uint64_t granule = protocol::kRegionGranule;
  if (size == 0) size = 1;
  if (size % granule != 0) size += granule;
  return size / granule * granule;
}

// The rounded size is what gets recorded, because start_engine passes it to the engine and later
// compares it with what the engine says it mapped.
Result<SharedRegion> create_shared_region(std::uint64_t size) {
  std::uint64_t rounded = round_region_size(size);
  Error last_error;
  for (int attempt = 0; attempt < kRegionAttempts; ++attempt) {
    std::uint64_t n = g_region_counter.fetch_add(1);
    std::string name = fmt::format("Local\\tavrin-{}-{}", platform::this_process_id(), n);
    bool exists = false;
    auto mem = platform::SharedMemory::create(name, rounded, &exists);
    if (mem) {
      SharedRegion region;
      region.name = std::move(name);
      region.size = rounded;
      region.memory = std::move(*mem);
      return region;
    }
    last_error = std::move(mem.error());
    // Only a name that is already taken is worth another number; any other failure would meet the
    // next attempt too. After the last attempt the most recent error is returned.
    if (!exists) break;
  }
  return std::unexpected(std::move(last_error));
}

EngineHandle& EngineHandle::operator=(EngineHandle&& other) {
  if (this != &other) {
    // The engine held until now is ended before its members are overwritten, or its process and
    // region would be replaced without the orderly close.
    release();
    cap_ = std::move(other.cap_);
    child_ = std::move(other.child_);
    region_ = std::move(other.region_);
    abi_ = other.abi_;
    version_ = std::move(other.version_);
    buffer_ = std::move(other.buffer_);
    buffer_pos_ = other.buffer_pos_;
    buffer_len_ = other.buffer_len_;
    // The other handle is left owing no replies and with an end record of its own, so a reason set
    // through it later does not reach those watching this engine.
    owed_ = std::exchange(other.owed_, {});
    stopped_ = std::exchange(other.stopped_, std::nullopt);
    end_ = std::exchange(other.end_, std::make_shared<EngineEnd>());
  }
  return *this;
}

EngineHandle::~EngineHandle() { release(); }

// Shared by the destructor, move assignment and shutdown. Input is closed before the wait, so an
// engine that reads to the end of its input can leave by itself, and the region is dropped only
// after the process has been dealt with.
void EngineHandle::release() {
  if (child_.pid() > 0) {
    child_.close_stdin();
    child_.wait_or_kill(2);
  }
  child_ = platform::ChildProcess();
  cap_ = platform::ProcessorCap();
  region_ = SharedRegion();
  buffer_.clear();
  buffer_.shrink_to_fit();
  buffer_pos_ = buffer_len_ = 0;
}

// Does one read of at most n bytes, which may bring fewer. The late flag is set only when the
// deadline passes; receive_reply uses it to tell a silent engine from a broken pipe.
std::error_code EngineHandle::read_within(std::uint8_t* out, std::size_t n, std::size_t& got,
                                          Clock::time_point deadline, bool& late) {
  got = 0;
  if (child_.stdout_fd() < 0) return std::make_error_code(std::errc::broken_pipe);
  // The wait comes before the read, so that a read never blocks past the deadline; a reply that
  // is already there costs one poll that returns at once.
  for (;;) {
    // Rounding up matters in the last millisecond: 0.4 ms left becomes a wait of 1 ms, where
    // truncation would give 0 and count as late.
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) {
      late = true;
      return std::make_error_code(std::errc::timed_out);
    }
    const auto ready = platform::wait_for_input(child_.stdout_fd(), left);
    if (ready == platform::InputWait::Ready) break;
    if (ready == platform::InputWait::Failed)
      return std::make_error_code(std::errc::bad_file_descriptor);
  }
  if (auto ec = child_.read_some(out, n, got)) return ec;
  // An input that is ready but yields nothing has ended. Passing this on as success would keep
  // read_exact looping without progress.
  if (got == 0) return std::make_error_code(std::errc::broken_pipe);
  return {};
}

// Fills exactly n bytes or fails, possibly with part of the output written. The deadline is a
// fixed point in time, so many small reads share one limit. Bytes read beyond n stay in the buffer
// for the next call, as when a frame's head and body arrive together.
std::error_code EngineHandle::read_exact(std::uint8_t* out, std::size_t n,
                                         Clock::time_point deadline, bool& late) {
  // Allocates on first use, and again once release has emptied the buffer.
  if (buffer_.size() != kReadBuffer) buffer_.assign(kReadBuffer, 0);
  while (n > 0) {
    if (buffer_pos_ == buffer_len_) {
      std::size_t got = 0;
      // Large bodies bypass the buffer.
      if (n >= kReadBuffer) {
        // The buffer is empty at this point, so reading past it keeps the bytes in stream order.
        if (auto ec = read_within(out, n, got, deadline, late)) return ec;
        out += got;
        n -= got;
        continue;
      }
      if (auto ec = read_within(buffer_.data(), buffer_.size(), got, deadline, late)) return ec;
      buffer_pos_ = 0;
      buffer_len_ = got;
    }
    // With 100 bytes buffered and 8200 wanted, this takes the 100; the remaining 8100 are below
    // the buffer size and so go through the buffer.
    std::size_t take = std::min(n, buffer_len_ - buffer_pos_);
    std::memcpy(out, buffer_.data() + buffer_pos_, take);
    buffer_pos_ += take;
    out += take;
    n -= take;
  }
  return {};
}

// ---- response cursor ----

EngineResult<std::uint8_t> ResponseBody::read_u8() {
  // Each fixed-size reader checks the length first, so a failed read leaves the position where it
  // was.
  if (!has(1)) return engine_fail(EngineError::protocol("response too short"));
  return bytes_[pos_++];
}

EngineResult<std::uint32_t> ResponseBody::read_u32() {
  if (!has(4)) return engine_fail(EngineError::protocol("response too short"));
  const std::uint32_t v = boost::endian::load_little_u32(bytes_.data() + pos_);
  pos_ += 4;
  return v;
}

EngineResult<std::int32_t> ResponseBody::read_i32() {
  auto v = read_u32();
  if (!v) return std::unexpected(v.error());
  // The bits are kept, so 0xFFFFFFFF reads as -1.
  return static_cast<std::int32_t>(*v);
}

EngineResult<std::uint64_t> ResponseBody::read_u64() {
  if (!has(8)) return engine_fail(EngineError::protocol("response too short"));
  const std::uint64_t v = boost::endian::load_little_u64(bytes_.data() + pos_);
  pos_ += 8;
  return v;
}

EngineResult<double> ResponseBody::read_f64() {
  auto v = read_u64();
  if (!v) return std::unexpected(v.error());
  return std::bit_cast<double>(*v);
}

// A 32-bit length comes first, then that many bytes: 03 00 00 00 61 62 63 gives three bytes and
// moves the position by seven. When the length runs past the end, its own four bytes have already
// been consumed.
EngineResult<std::vector<std::uint8_t>> ResponseBody::read_bytes() {
  auto n = read_u32();
  if (!n) return std::unexpected(n.error());
  if (!has(*n)) return engine_fail(EngineError::protocol("string past the end"));
  std::vector<std::uint8_t> out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + *n));
  pos_ += *n;
  return out;
}

EngineResult<std::string> ResponseBody::read_string() {
  auto b = read_bytes();
  if (!b) return std::unexpected(b.error());
  std::string text(b->begin(), b->end());
  if (!is_valid_utf8(text)) return engine_fail(EngineError::protocol("string is not UTF-8"));
  return text;
}

// ---- calls ----

EngineError EngineHandle::stopped_error() const {
  return EngineError::process(stopped_.value_or("the engine was stopped"));
}

EngineError EngineHandle::lost(const std::error_code& ec) {
  // Pipes that fail belong to a process that has gone or closed them; one that still runs is of
  // no use without them and goes too. How it ended is the reason every later call gives.
  const int status = child_.pid() > 0 ? child_.wait_or_kill(1) : -1;
  // With no process to wait for, the status is -1 and the text names neither a signal nor an exit
  // status.
  std::string reason = ended_text(status);
  stop_engine(*this, reason);
  return EngineError::process(std::move(reason), ErrorKind::Unavailable, ec.value());
}

// Only the first call acts, so the first reason is the one that stays. The handle itself remains
// valid, and later sends and receives answer with that reason.
void stop_engine(EngineHandle& handle, std::string reason) {
  if (handle.stopped_) return;
  // The reason is there before the process ends, for a watch that wakes at its end.
  handle.end_->set(reason);
  if (handle.child_.pid() > 0) {
    handle.child_.kill();
    (void)handle.child_.wait_or_kill(0);
  }
  handle.child_.close_stdin();
  // No reply can come any more. Clearing the list lets settle return at once, and resetting the
  // positions drops any half-read frame.
  handle.owed_.clear();
  handle.buffer_pos_ = handle.buffer_len_ = 0;
  handle.stopped_ = std::move(reason);
}

// Returns without waiting for the answer, so several requests can be under way. Each successful
// send adds its limit to the queue that receive_reply takes from in the same order.
EngineResult<void> send_request(EngineHandle& handle, std::uint16_t kind,
                                std::span<const std::uint8_t> payload,
                                std::optional<milliseconds> limit) {
  // Checked before anything is written, so a refused request leaves the exchange with the engine
  // intact.
  if (payload.size() > protocol::kMaxFramePayload)
    return engine_fail(EngineError::protocol("request too large", ErrorKind::TooLarge));
  if (handle.stopped_) return engine_fail(handle.stopped_error());
  if (!handle.child_.stdin_open())
    return engine_fail(EngineError::protocol("the engine was stopped", ErrorKind::Unavailable));
  std::vector<std::uint8_t> frame(protocol::kFrameHeaderSize + payload.size());
  protocol::write_frame_head(frame.data(), static_cast<std::uint32_t>(payload.size()), kind);
  std::copy(payload.begin(), payload.end(), frame.begin() + protocol::kFrameHeaderSize);
  // A failed write or read means the process is gone or no longer listens.
  if (auto ec = handle.child_.write_all(frame.data(), frame.size()))
    return engine_fail(handle.lost(ec));
  // Recorded only after the whole frame is written; a failed send must not leave a reply to wait
  // for.
  handle.owed_.push_back(limit.value_or(reply_limit(kind)));
  return {};
}

// Replies are matched to requests by order alone, so the oldest request still owed is the one
// answered here.
EngineResult<ResponseBody> receive_reply(EngineHandle& handle) {
  if (handle.stopped_) return engine_fail(handle.stopped_error());
  if (handle.owed_.empty())
    return engine_fail(EngineError::protocol("no request waits for a reply"));
  // Whatever happens now, this reply is done with: a read that fails leaves the process unusable.
  const milliseconds limit = handle.owed_.front();
  handle.owed_.pop_front();
  // The time runs from here and not from the send, so a request sent long ago still gets its full
  // limit.
  const auto deadline = Clock::now() + limit;
  bool late = false;
  const auto failed = [&](const std::error_code& ec) {
    // Without lateness the pipe itself failed, and lost reports how the process ended. A late
    // engine may still be running, so it is stopped with the time limit as its reason.
    if (!late) return engine_fail(handle.lost(ec));
    stop_engine(handle, no_answer_text(limit));
    return engine_fail(handle.stopped_error());
  };
  std::uint8_t head[protocol::kFrameHeaderSize];
  if (auto ec = handle.read_exact(head, sizeof head, deadline, late)) return failed(ec);
  const protocol::FrameHead h = protocol::read_frame_head(head);
  // Read as signed: 0xFFFF is -1. Zero means success; for any other value the body holds a message
  // instead of results.
  const auto status = static_cast<std::int16_t>(h.code);
  if (!h.well_formed())
    return engine_fail(EngineError::protocol(fmt::format("response length {}", h.length)));
  std::vector<std::uint8_t> body(h.payload_size(), 0);
  if (auto ec = handle.read_exact(body.data(), body.size(), deadline, late)) return failed(ec);
  ResponseBody reply(std::move(body));
  if (status == 0) return reply;
  auto message = reply.read_string();
  // A message that cannot be read becomes an empty one, so the engine's status still reaches the
  // caller.
  return engine_fail(EngineError::engine(status, message ? *message : std::string()));
}

// Reads and discards the replies still owed. Each turn removes one entry or returns an error, so
// the loop ends.
EngineResult<void> settle(EngineHandle& handle) {
  while (!handle.owed_.empty()) {
    auto dropped = receive_reply(handle);
    // An engine's refusal still ends the exchange; only a process that no longer answers is an
    // error.
    if (!dropped && dropped.error().kind != EngineError::Kind::Engine)
      return std::unexpected(dropped.error());
  }
  return {};
}

EngineResult<ResponseBody> call_engine(EngineHandle& handle, std::uint16_t kind,
                                       std::span<const std::uint8_t> payload,
                                       std::optional<milliseconds> limit) {
  // Leftover replies must go first, or this call would take an earlier request's answer for its
  // own.
  if (auto settled = settle(handle); !settled) return std::unexpected(settled.error());
  if (auto sent = send_request(handle, kind, payload, limit); !sent)
    return std::unexpected(sent.error());
  return receive_reply(handle);
}

// The region is made before the process because its name and size are command-line arguments. Once
// the handle owns the child, every early return below ends the engine through the handle's
// destructor.
EngineResult<EngineHandle> start_engine(const std::string& program, std::uint64_t region_size,
                                        const std::vector<std::string>& extra_args) {
  auto region = create_shared_region(region_size);
  if (!region) return engine_fail(EngineError::process(region.error()));
  std::vector<std::string> args{"--shm", region->name, "--shm-size", std::to_string(region->size)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto child = platform::ChildProcess::spawn(program, args);
  if (!child) return engine_fail(EngineError::process(child.error()));
  EngineHandle handle;
  handle.child_ = std::move(*child);
  handle.region_ = std::move(*region);

  auto hello = call_engine(handle, static_cast<std::uint16_t>(protocol::RequestKind::Hello), {});
  if (!hello) return std::unexpected(hello.error());
  // The fields must be read in the order the engine sends them: ABI, version, mapped size.
  auto abi = hello->read_u32();
  if (!abi) return std::unexpected(abi.error());
  auto version = hello->read_string();
  if (!version) return std::unexpected(version.error());
  auto mapped = hello->read_u64();
  if (!mapped) return std::unexpected(mapped.error());
  // Both sides must agree on the size before any call relies on the region.
  if (*mapped != handle.region_.size)
    return engine_fail(EngineError::protocol(
        fmt::format("the engine mapped {} bytes of {}", *mapped, handle.region_.size)));
  if (*abi < protocol::abi::kOldest)
    return engine_fail(EngineError::protocol(
        fmt::format("engine ABI {} is older than {}", *abi, protocol::abi::kOldest),
        ErrorKind::NotBuilt));
  handle.abi_ = *abi;
  handle.version_ = std::move(*version);
  return handle;
}

// A failed exchange is still reported, but the process is waited for and the handle released
// either way.
EngineResult<void> shutdown(EngineHandle&& handle) {
  EngineResult<void> result;
  auto reply = call_engine(handle, static_cast<std::uint16_t>(protocol::RequestKind::Shutdown), {});
  if (!reply) result = std::unexpected(reply.error());
  handle.child_.wait_or_kill(5);
  handle.release();
  return result;
}

// Expresses a share in ten-thousandths: 0.25 gives 2500. Zero means no limit, so a tiny share such
// as 0.00001, which rounds to 0, is raised to 1.
std::uint32_t processor_rate(double share) {
  // Written as a negation so that NaN, which fails both comparisons, also means no limit.
  if (!(share > 0.0 && share < 1.0)) return 0;
  double rate = std::round(share * 10000.0);
  if (rate < 1) rate = 1;
  if (rate > 10000) rate = 10000;
  return static_cast<std::uint32_t>(rate);
}

// Memory comes first, and a failure there leaves the processors uncapped. If the cap fails
// instead, the error is returned with the memory limit already applied.
EngineResult<void> limit_engine(EngineHandle& handle, std::uint64_t memory_bytes,
                                double processor_share) {
  if (auto ec = handle.process().limit_memory(memory_bytes))
    return engine_fail(EngineError::process(ec.message(), ErrorKind::Io, ec.value()));
  if (processor_rate(processor_share) == 0) return {};
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // The share is of the whole machine, while the cap counts processors: 0.25 on 8 cores asks for
  // 2. A core count reported as 0 is taken as 1.
  auto cap = platform::cap_processors(handle.process().pid(), processor_share * cores);
  if (!cap) return engine_fail(EngineError::process(cap.error()));
  // The handle keeps the cap for as long as it holds the engine; release drops it after the child.
  handle.cap_ = std::move(*cap);
  return {};
}

}  // namespace tavrin::engine_host
