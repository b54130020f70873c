#pragma once
// The engine process's life and its one blocking call: a request frame on the engine's standard
// input, a response frame from its standard output, bulk data through the shared region. The call
// also comes in two halves, for a caller that waits for the reply on an event loop of its own.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tavrin/engine_host/error.hpp"
#include "tavrin/platform/process.hpp"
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
  bool stdin_open() const { return child_.stdin_open(); }
  // The engine's output, readable when a reply comes; and whether bytes of one were read ahead.
  int reply_fd() const { return child_.stdout_fd(); }
  bool reply_buffered() const { return buffer_pos_ < buffer_len_; }

 private:
  friend EngineResult<EngineHandle> start_engine(const std::string&, std::uint64_t, const std::vector<std::string>&);
  friend EngineResult<void> send_request(EngineHandle&, std::uint16_t, std::span<const std::uint8_t>);
  friend EngineResult<ResponseBody> receive_reply(EngineHandle&);
  friend EngineResult<void> settle(EngineHandle&);
  friend EngineResult<void> shutdown(EngineHandle&&);
  void release();
  std::error_code read_exact(std::uint8_t* out, std::size_t n);

  platform::ChildProcess child_;
  SharedRegion region_;
  std::uint32_t abi_ = 0;
  std::string version_;
  std::vector<std::uint8_t> buffer_;  // read buffer of the engine's output
  std::size_t buffer_pos_ = 0, buffer_len_ = 0;
  std::uint32_t replies_owed_ = 0;  // requests sent whose replies have not been read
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

// Starts the engine program with a fresh region and checks it with Hello. Extra arguments are
// placed after --shm and --shm-size (tests use them to script a fake engine).
[[nodiscard]] EngineResult<EngineHandle> start_engine(const std::string& program, std::uint64_t region_size,
                                                      const std::vector<std::string>& extra_args = {});
// One request, one response; a failure status becomes an Engine error with the engine's message.
[[nodiscard]] EngineResult<ResponseBody> call_engine(EngineHandle& handle, std::uint16_t kind,
                                                     std::span<const std::uint8_t> payload);
// call_engine's halves: a request written, then the reply of the oldest request unanswered read,
// which blocks until it is there (a caller that waits on reply_fd() for it reads it without
// blocking). Requests may be sent ahead of the replies before them: the engine takes them in order.
[[nodiscard]] EngineResult<void> send_request(EngineHandle& handle, std::uint16_t kind,
                                              std::span<const std::uint8_t> payload);
[[nodiscard]] EngineResult<ResponseBody> receive_reply(EngineHandle& handle);
// Reads and drops the replies of requests that were sent and never read (their caller gave up
// waiting), so that they do not answer the next one. call_engine settles first.
[[nodiscard]] EngineResult<void> settle(EngineHandle& handle);
// Sends Shutdown, waits up to 5 seconds, then releases the handle.
EngineResult<void> shutdown(EngineHandle&& handle);
// Memory limit in bytes (0 = none) and processor share (a fraction; 0 or >= 1 sets none).
[[nodiscard]] EngineResult<void> limit_engine(EngineHandle& handle, std::uint64_t memory_bytes, double processor_share);
// The processor rate in hundredths of a percent for a share, or 0 when the share sets none.
[[nodiscard]] std::uint32_t processor_rate(double share);

}  // namespace tavrin::engine_host
