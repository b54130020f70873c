#pragma once
// The device's budget: what its owner lets the cluster use (memory, cores, GPU share, daily hours,
// a pause switch). Its validity, its hours, the memory and GPUs it offers at a moment and while the
// computer is short of memory, and the file "budget.pb" of the data folder.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/v1/device.hpp"

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"

namespace tavrin::device {

inline constexpr std::string_view kBudgetFileName = "budget.pb";
inline constexpr std::string_view kBudgetPartialFileName = "budget.pb.partial";

// Ok, or one of the texts "a GPU share is between 0 and 1, not {share}", "{start}..{end} is not a
// time of day in minutes", "weekdays are seven bits, Monday first" (kind Invalid).
[[nodiscard]] Result<void> check_budget(const v1::Budget& budget);

// Whether `local` lies inside one of the budget's hour windows (a budget without windows holds
// every hour). A window that ends before it starts runs over midnight; its part after midnight
// belongs to the weekday on which it started.
bool in_budget_hours(const v1::Budget& budget, const std::tm& local);

// The memory offered at `local`: half the total without a budget, nothing while paused or outside
// its hours, else its memory (all of the total when 0 or above the total).
std::uint64_t memory_offered_at(const std::optional<v1::Budget>& budget, std::uint64_t total_memory,
                                const std::tm& local);

// The reading of the Linux memory-pressure text ("some avg10=..." line): whether a value was found
// and the share of the last ten seconds in which some tasks waited for memory.
struct MemoryPressure {
  bool found = false;
  float fraction = 0.0f;
};
MemoryPressure memory_pressure(std::string_view text);

struct ProcessMemory {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint64_t resident_bytes = 0;
};
// What the computer looks like at a moment: its processes, its available memory, this process's
// id and the text of the memory-pressure file (empty where there is none).
struct MemorySnapshot {
  std::vector<ProcessMemory> processes;
  std::uint64_t available_bytes = 0;
  std::uint32_t own_pid = 0;
  std::string pressure_text;
};

// The memory offered once the computer's own use is counted: at most what this process and its
// children hold plus what is available, and no more than they hold while memory is under pressure.
std::uint64_t memory_under_pressure(std::uint64_t offered, const MemorySnapshot& snapshot);

// The processor threads the device offers. `performance_cores`: the count of cores of the
// fastest efficiency class when the processor mixes classes, none otherwise.
std::uint32_t offered_cores(const std::optional<v1::Budget>& budget, std::uint32_t cores,
                            std::optional<std::uint32_t> performance_cores);
// The same, with the processor's classes read once per process from the system.
std::uint32_t offered_cores(const std::optional<v1::Budget>& budget, std::uint32_t cores);

// The GPUs (processor entries dropped) with the memory offered of each. `largest_gpu_memory`: the
// largest GPU memory recorded in this process (0 when none is).
std::vector<v1::Accelerator> offered_gpus(const std::vector<v1::Accelerator>& accelerators,
                                          const std::optional<v1::Budget>& budget,
                                          const std::tm& local, std::uint64_t largest_gpu_memory);

// The share of the GPU offered at `local`: 1 without a budget, 0 while paused, keeping the GPU or
// outside its hours, else its share (0 meaning the whole GPU).
double gpu_share_offered_at(const std::optional<v1::Budget>& budget, const std::tm& local);

// Whether `next` offers less memory or less GPU than `previous` at `local`.
bool budget_offers_less(const std::optional<v1::Budget>& previous, const v1::Budget& next,
                        std::uint64_t total_memory, const std::tm& local);
// The same at the computer's local time now.
bool budget_offers_less(const std::optional<v1::Budget>& previous, const v1::Budget& next,
                        std::uint64_t total_memory);

// The protobuf encoding of a budget.
Bytes budget_to_bytes(const v1::Budget& budget);
[[nodiscard]] Result<v1::Budget> decode_budget(std::span<const std::uint8_t> bytes);
v1::Budget decode_budget_or_default(std::span<const std::uint8_t> bytes);

// "budget.pb": none when missing; a file that does not read as a budget is moved aside and gives
// none.
std::optional<v1::Budget> read_budget(const std::filesystem::path& data_dir);
// Checks the budget, then writes "budget.pb" whole through "budget.pb.partial".
[[nodiscard]] Result<void> write_budget(const std::filesystem::path& data_dir,
                                        const v1::Budget& budget);

}  // namespace tavrin::device
