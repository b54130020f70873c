#pragma once
// Holding a process to a number of processors' time. On Linux the cap is a control group of the
// process's own, made beside this process's group where the system lets us make one: cgroup v2's
// "cpu.max" where the cpu controller is delegated to our group (a systemd unit with Delegate=, or
// the root of a container), else the cpu controller of a v1 hierarchy. Where no group can be made,
// the process's threads are tied to that many of its processors (its affinity), which bounds its
// time as well, if less finely.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tavrin/common/error.hpp"

namespace tavrin::platform {

class ProcessorCap {
 public:
  enum class Kind { None, ControlGroup, Affinity };

  ProcessorCap() = default;
  ProcessorCap(Kind kind, std::string description, std::filesystem::path group = {});
  ProcessorCap(ProcessorCap&& other) noexcept;
  ProcessorCap& operator=(ProcessorCap&& other) noexcept;
  ProcessorCap(const ProcessorCap&) = delete;
  ProcessorCap& operator=(const ProcessorCap&) = delete;
  // Removes the control group that was made for the process; the process must have ended by then
  // (a group that still holds one stays, and a later cap sweeps it away once it is empty).
  ~ProcessorCap();

  Kind kind() const { return kind_; }
  // What holds the process, for a log line: "the control group /sys/fs/cgroup/tavrin-engine-4242
  // (cpu.max 200000 100000)" or "processors 3,4 (its affinity)".
  const std::string& description() const { return description_; }
  // The group's folder; empty unless the kind is ControlGroup.
  const std::filesystem::path& group() const { return group_; }

 private:
  void remove();
  Kind kind_ = Kind::None;
  std::string description_;
  std::filesystem::path group_;
};

// Holds `pid` to `processors` processors' time (more than 0): in a control group where one can be
// had, else by its affinity. The error says why neither could be set.
Result<ProcessorCap> cap_processors(pid_t pid, double processors);
// The two ways on their own. A control group is made for `pid` and holds nothing else; the
// affinity ties every thread that `pid` has now (the threads it starts later inherit it) to the
// floor of `processors` (at least one) of the processors it may run on.
Result<ProcessorCap> cap_by_control_group(pid_t pid, double processors);
Result<ProcessorCap> cap_by_affinity(pid_t pid, double processors);

}  // namespace tavrin::platform
