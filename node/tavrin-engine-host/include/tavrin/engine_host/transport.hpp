#pragma once
// The engine process's life and its one blocking call: a request frame on the engine's standard
// input, a response frame from its standard output, bulk data through the shared region. The call
// also comes in two halves, for a caller that waits for the reply on an event loop of its own.
// Every reply has a time limit: an engine that lets it pass is killed, and so is one whose pipes
// fail; a handle whose engine was stopped fails every later call at once with the reason.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrin/engine_host/error.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/platform/processor_cap.hpp"
#include "tavrin/platform/shared_region.hpp"

namespace tavrin::engine_host {

struct SharedRegion {
  std::string name;  // "Local\tavrin-{pid}-{n}"
  std::uint64_t size = 0;
  platform::SharedMemory memory;

  std::uint8_t* view() const { return memory.data(); }
  std::uint64_t half() const { return size / 2; }
  std::uint8_t* input_area() const { return memory.data(); }
  std::uint8_t* output_area() const { return memory.data() + size / 2; }
};

// Size rounded up to a multiple of 64 KiB; 0 gives 64 KiB.
[[nodiscard]] std::uint64_t round_region_size(std::uint64_t size);
// Creates and maps a fresh region; the error is the platform's.
[[nodiscard]] Result<SharedRegion> create_shared_region(std::uint64_t size);

class ResponseBody;

// Why an engine process came to its end, once it has: set once by the holder of its handle, and
// readable from any thread, so that a watch of the process can tell why without the handle.
class EngineEnd {
 public:
  // The first reason given stays.
  void set(std::string reason);
  std::optional<std::string> reason() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
};

class EngineHandle {
 public:
  EngineHandle() = default;
  EngineHandle(EngineHandle&&) = default;
  EngineHandle& operator=(EngineHandle&& other);
  // Dropping a handle closes the engine's input and gives it 2 seconds to leave before killing it.
  ~EngineHandle();

  std::uint32_t abi() const { return abi_; }
  const std::string& version() const { return version_; }
  SharedRegion& region() { return region_; }
  const SharedRegion& region() const { return region_; }
  platform::ChildProcess& process() { return child_; }
  // What holds the engine to its share of the processors (`limit_engine`); of kind None before.
  const platform::ProcessorCap& processor_cap() const { return cap_; }
  bool stdin_open() const { return child_.stdin_open(); }
  // The engine's output, readable when a reply comes; and whether bytes of one were read ahead.
  int reply_fd() const { return child_.stdout_fd(); }
  bool reply_buffered() const { return buffer_pos_ < buffer_len_; }
  // The time the oldest request unanswered gives the engine for its reply; none when none waits.
  std::optional<std::chrono::milliseconds> reply_limit() const {
    return owed_.empty() ? std::nullopt : std::optional(owed_.front());
  }
  // Whether the engine was stopped (by its deadline, or because it had gone): every call fails
  // then.
  bool stopped() const { return stopped_.has_value(); }
  // The record of the engine's end, shared with whoever watches the process.
  std::shared_ptr<const EngineEnd> end_record() const { return end_; }

 private:
  friend EngineResult<EngineHandle> start_engine(const std::string&, std::uint64_t,
                                                 const std::vector<std::string>&);
  friend EngineResult<void> send_request(EngineHandle&, std::uint16_t,
                                         std::span<const std::uint8_t>,
                                         std::optional<std::chrono::milliseconds>);
  friend EngineResult<ResponseBody> receive_reply(EngineHandle&);
  friend EngineResult<void> settle(EngineHandle&);
  friend EngineResult<void> shutdown(EngineHandle&&);
  friend EngineResult<void> limit_engine(EngineHandle&, std::uint64_t, double);
  friend void stop_engine(EngineHandle&, std::string);
  void release();
  // Reads n bytes, waiting for them no later than `deadline`; `late` says the deadline passed.
  std::error_code read_exact(std::uint8_t* out, std::size_t n,
                             std::chrono::steady_clock::time_point deadline, bool& late);
  std::error_code read_within(std::uint8_t* out, std::size_t n, std::size_t& got,
                              std::chrono::steady_clock::time_point deadline, bool& late);
  // The failure of a call on an engine that was stopped, with the reason it was.
  EngineError stopped_error() const;
  // The engine's pipes failed: the process is taken down (it has gone, or no longer listens) and
  // the handle marked with how it ended.
  EngineError lost(const std::error_code& ec);

  // Before the process, so that its control group is removed after the process has ended.
  platform::ProcessorCap cap_;
  platform::ChildProcess child_;
  SharedRegion region_;
  std::uint32_t abi_ = 0;
  std::string version_;
  std::vector<std::uint8_t> buffer_;  // read buffer of the engine's output
  std::size_t buffer_pos_ = 0, buffer_len_ = 0;
  // The time limits of the requests sent whose replies have not been read, oldest first.
  std::deque<std::chrono::milliseconds> owed_;
  std::optional<std::string> stopped_;  // why the engine was stopped
  std::shared_ptr<EngineEnd> end_ = std::make_shared<EngineEnd>();
};

// A reply's payload with a read position; every read checks the bytes are there.
class ResponseBody {
 public:
  ResponseBody() = default;
  explicit ResponseBody(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  EngineResult<std::uint8_t> read_u8();
  EngineResult<std::uint32_t> read_u32();
  EngineResult<std::int32_t> read_i32();
  EngineResult<std::uint64_t> read_u64();
  EngineResult<double> read_f64();
  EngineResult<std::vector<std::uint8_t>> read_bytes();
  EngineResult<std::string> read_string();
  // Whether n more bytes are there, for records read field by field.
  bool has(std::size_t n) const { return bytes_.size() - pos_ >= n; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// How long the engine may take to answer a request of this kind when the request does not say:
// 30 seconds for Hello (the process starts in it), 60 for the calls that read files or devices or
// move a cache whole, 15 for the other small ones; a load, a run and an embedding say their own.
[[nodiscard]] std::chrono::milliseconds reply_limit(std::uint16_t kind);
// The text of an engine stopped because its reply did not come in time.
[[nodiscard]] std::string no_answer_text(std::chrono::milliseconds limit);

// Starts the engine program with a fresh region and checks it with Hello. Extra arguments are
// placed after --shm and --shm-size (tests use them to script a fake engine).
[[nodiscard]] EngineResult<EngineHandle> start_engine(
    const std::string& program, std::uint64_t region_size,
    const std::vector<std::string>& extra_args = {});
// One request, one response; a failure status becomes an Engine error with the engine's message.
// The reply must come within `limit` (the kind's own when none): else the engine is stopped and
// the call fails as Unavailable.
[[nodiscard]] EngineResult<ResponseBody> call_engine(
    EngineHandle& handle, std::uint16_t kind, std::span<const std::uint8_t> payload,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);
// call_engine's halves: a request written with the time its reply may take (the kind's own when
// none), then the reply of the oldest request unanswered read, which blocks until it is there or
// its time has passed (a caller that waits on reply_fd() for it reads it without blocking).
// Requests may be sent ahead of the replies before them: the engine takes them in order, and
// each reply's time counts from the moment its reading begins.
[[nodiscard]] EngineResult<void> send_request(
    EngineHandle& handle, std::uint16_t kind, std::span<const std::uint8_t> payload,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);
[[nodiscard]] EngineResult<ResponseBody> receive_reply(EngineHandle& handle);
// Kills the engine process and reaps it, and marks the handle so that every later call fails at
// once, as Unavailable with `reason` ("the engine did not answer within 30 s and was stopped").
// Does nothing to a handle already stopped.
void stop_engine(EngineHandle& handle, std::string reason);
// Reads and drops the replies of requests that were sent and never read (their caller gave up
// waiting), so that they do not answer the next one. call_engine settles first.
[[nodiscard]] EngineResult<void> settle(EngineHandle& handle);
// Sends Shutdown, waits up to 5 seconds, then releases the handle.
EngineResult<void> shutdown(EngineHandle&& handle);
// Memory limit in bytes (0 = none) and processor share (a fraction of all the processors; 0 or
// >= 1 sets none). The share becomes a cap of the engine's processor time (`processor_cap()` says
// what holds it); the error says why no cap could be set, and the memory limit holds regardless.
[[nodiscard]] EngineResult<void> limit_engine(EngineHandle& handle, std::uint64_t memory_bytes,
                                              double processor_share);
// The processor rate in hundredths of a percent for a share, or 0 when the share sets none.
[[nodiscard]] std::uint32_t processor_rate(double share);

}  // namespace tavrin::engine_host
