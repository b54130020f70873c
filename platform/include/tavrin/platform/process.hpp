#pragma once
// Child processes with piped standard input and output. Standard error is inherited unless the
// start says otherwise, so a child's log lines go wherever ours go; no other handle of ours is
// (every descriptor above the standard three is closed at the child's exec). A child ends with this
// process, however it ends: on Linux it is killed then (a parent-death signal, which follows the
// thread that forked the child, so every child is forked from one thread that lives as long as the
// process, not from the pool threads that start them), and elsewhere its input pipe closes, so that
// a child that reads its input to the end leaves by itself.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tavrin/common/error.hpp"

namespace tavrin::platform {

// The read end of a child's standard output, once it is taken from the child: a reader thread
// owns it while the process itself sits elsewhere.
class OutputPipe {
 public:
  OutputPipe() = default;
  explicit OutputPipe(int fd) : fd_(fd) {}
  OutputPipe(OutputPipe&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OutputPipe& operator=(OutputPipe&& o) noexcept;
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;
  ~OutputPipe() { close(); }

  bool is_open() const { return fd_ >= 0; }
  // Reads up to `size` bytes, blocking; 0 at the end of the output.
  std::error_code read_some(std::uint8_t* data, std::size_t size, std::size_t& got);
  // A child that still writes then gets a broken pipe.
  void close();

 private:
  int fd_ = -1;
};

// Where a child's error output goes.
enum class ErrorOutput {
  Inherit,   // ours
  File,      // `SpawnOptions::error_file`, created or emptied; nowhere when it cannot be made
  Appended,  // `SpawnOptions::error_file`, created when missing and written on at its end
  Discard,
  Output,  // joins the standard output, in the order the child writes them
};

// How a child is started beyond its program and arguments.
struct SpawnOptions {
  // "NAME=value" entries in place of ours of those names.
  std::vector<std::string> env;
  // Names of our entries that the child does not get.
  std::vector<std::string> env_removed;
  // Standard input reads as empty from the start, and the child has no input pipe.
  bool input_closed = false;
  ErrorOutput error_output = ErrorOutput::Inherit;
  std::filesystem::path error_file;
  // The child's working folder; ours when empty.
  std::filesystem::path working_folder;
  // A process group of its own, so that what it starts can be ended with it and a terminal's
  // signals to our group do not reach it.
  bool own_group = false;
  // A program named without a "/" is looked up along PATH.
  bool search_path = false;
  // When set, the child's standard output and error both go to this file, opened for appending
  // (made when missing), in place of the output pipe and `error_output`; the start fails with the
  // system's text when the file cannot be opened.
  std::filesystem::path output_append_file;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  // Kills a child still running and reaps it.
  ~ChildProcess();

  // Starts `program` with `args` (not including the program itself). Extra environment entries
  // ("NAME=value") are added to ours.
  static Result<ChildProcess> spawn(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& extra_env = {});
  static Result<ChildProcess> spawn(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options);

  pid_t pid() const { return pid_; }
  bool stdin_open() const { return in_fd_ >= 0; }

  // Writes all bytes to the child's standard input; an error carries the system's text.
  std::error_code write_all(const std::uint8_t* data, std::size_t size);
  // Reads up to `size` bytes of the child's standard output; 0 at its end.
  std::error_code read_some(std::uint8_t* data, std::size_t size, std::size_t& got);
  // Reads exactly `size` bytes; the end of the output before that is an error (broken pipe).
  std::error_code read_exact(std::uint8_t* data, std::size_t size);
  void close_stdin();

  // The exit status when the child has ended (reaping it), else nullopt. A signal death gives
  // 128 + the signal number.
  std::optional<int> try_wait();
  // Waits up to `seconds`; kills the child when it has not ended by then; returns its status.
  int wait_or_kill(double seconds);
  // Waits for the child to end, however long it takes; its status.
  int wait();
  // Kills the child, and its whole group when it has one of its own.
  void kill();

  // Limits the child's private writable memory (0 = no limit). Read-only file mappings, such as
  // a mapped model file, do not count against it.
  std::error_code limit_memory(std::uint64_t bytes);

  int stdout_fd() const { return out_fd_; }
  // Hands the standard output to the caller; the child keeps no end of it.
  OutputPipe take_output();

 private:
  void release();
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::optional<int> status_;
  bool own_group_ = false;
};

// How a program that ran to its end ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;
};

// How a child of this process ended, reaping it: none while it runs, or when it is no child of
// ours (or was reaped already). Its exit code is none when a signal ended it.
std::optional<ExitStatus> process_exit_code(pid_t pid);

// Runs a program found along PATH (or at the path given, when the first word holds a "/") with
// the other words as its arguments, sharing this process's standard input, output and error (and
// no other handle of ours), and waits for it. The error names the program and the system's reason
// when it cannot be started.
Result<ExitStatus> run_and_wait(const std::vector<std::string>& words);

// Runs a program found along PATH (as `run_and_wait` finds it) with no input and its error output
// discarded, and gives what it wrote to its standard output, whatever its exit status; at most
// `limit` bytes are kept and the rest is read and dropped. None when it cannot be started.
std::optional<std::string> run_for_output(const std::vector<std::string>& words,
                                          std::size_t limit = 1 << 20);

}  // namespace tavrin::platform
