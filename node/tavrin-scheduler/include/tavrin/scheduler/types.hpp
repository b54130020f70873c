#pragma once
// The scheduler's input and result records and its error values.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/types/node_id.hpp"

namespace tavrin::scheduler {

// What the scheduler knows of one member for the model being placed.
struct Candidate {
  NodeId node;
  std::uint64_t memory_bytes = 0;    // main memory offered to this model
  double cpu_seconds_per_layer = 0;  // per token, on the processor
  std::uint8_t gpu_shares_memory =
      2;  // 0 own GPU memory, 1 GPU shares main memory, 2 no usable GPU
  std::uint64_t gpu_bytes = 0;
  double gpu_seconds_per_layer = 0;
  double link_seconds = 0;             // added to every token by a stage on this member
  double held_fraction = 0;            // share of the weights already held (read clamped to 0..1)
  double seconds_per_byte = 0;         // fetch time per byte (0: nothing to fetch)
  double disk_seconds_per_byte = 0;    // streaming from disk per byte; 0 or less: cannot stream
  std::uint64_t disk_limit_bytes = 0;  // most bytes of this model on disk; 0: no limit
  bool replica_only = false;           // may mirror a window but never hold a stage

  bool has_gpu() const { return gpu_shares_memory != 2; }
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The sizes of the model run being placed.
struct ModelShape {
  std::uint64_t layer_bytes = 0;         // weights of the largest layer
  std::uint64_t kv_bytes_per_layer = 0;  // cache of one layer
  std::uint64_t input_bytes = 0;         // head's bytes outside the layers, always in main memory
  std::uint64_t output_bytes = 0;        // head's output part: on its GPU when it runs layers there
  std::uint64_t active_layer_bytes = 0;  // weights of one layer that a token reads
  std::uint32_t layer_count = 0;
};

// Wall-clock time that one solve of the placement program may take. Callers keep the default; a
// longer one serves tests on machines too slow or too busy to settle even small programs in time.
struct SolveLimit {
  double seconds = 0.9;
};

enum class ScheduleMode : std::uint8_t { Latency = 0, Throughput = 1, EveryDevice = 2 };

struct PlannedStage {
  NodeId node;
  std::uint32_t layer_begin = 0;
  std::uint32_t layer_end = 0;   // exclusive
  std::uint64_t disk_bytes = 0;  // weights read from disk for every token
  std::uint32_t gpu_layers = 0;
  friend bool operator==(const PlannedStage&, const PlannedStage&) = default;
};

struct PlannedReplica {
  NodeId node;
  std::uint32_t layer_begin = 0;
  std::uint32_t layer_end = 0;
  std::uint32_t gpu_layers = 0;
  friend bool operator==(const PlannedReplica&, const PlannedReplica&) = default;
};

enum class LeftOutReason : std::uint8_t { TooSmall = 0, NotPlaced = 1 };

struct LeftOut {
  NodeId node;
  LeftOutReason reason = LeftOutReason::NotPlaced;
  friend bool operator==(const LeftOut&, const LeftOut&) = default;
};

// The placement of one model: stages in ring order from the head.
struct Placement {
  std::vector<PlannedStage> stages;
  std::vector<PlannedReplica> replicas;  // ascending layer_begin
  std::vector<LeftOut> left_out;
  double seconds_per_token = 0;
};

struct SchedulerError {
  enum class Kind : std::uint8_t {
    DoesNotFit,      // the candidates cannot hold the model
    NoPlanInTime,    // the solver found no usable placement within its limit
    InvalidProblem,  // the solver refused the program (a value that is not a finite number)
  };
  Kind kind = Kind::NoPlanInTime;
  std::uint64_t needs_bytes = 0;
  std::uint64_t offered_bytes = 0;

  static SchedulerError does_not_fit(std::uint64_t needs, std::uint64_t offered) {
    return {Kind::DoesNotFit, needs, offered};
  }
  static SchedulerError no_plan_in_time() { return {Kind::NoPlanInTime, 0, 0}; }
  static SchedulerError invalid_problem() { return {Kind::InvalidProblem, 0, 0}; }

  std::string text() const;
  // The developer's text: "NoPlan", "DoesNotFit { needed: 10, offered: 12 }", "InvalidProblem".
  std::string debug_text() const;
  friend bool operator==(const SchedulerError&, const SchedulerError&) = default;
};

// What one member can hold of a window of `layers` layers (with the head's extra bytes when
// `head`), and how many of them then run on its GPU.
struct DeviceFit {
  bool fits = false;
  std::uint32_t gpu_layers = 0;
  friend bool operator==(const DeviceFit&, const DeviceFit&) = default;
};
DeviceFit fit_on_device(const ModelShape& shape, const Candidate& candidate, std::uint32_t layers,
                        bool head);

// Derived sizes of a shape. Products and sums saturate at 2^64 - 1 rather than wrap.
std::uint64_t bytes_per_layer(const ModelShape& shape);   // weights and cache of one layer
std::uint64_t head_extra_bytes(const ModelShape& shape);  // input and output parts
std::uint64_t model_bytes(const ModelShape& shape);       // every layer plus the head's extra
double active_share(const ModelShape& shape);

double clamped_held_fraction(const Candidate& candidate);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace tavrin::scheduler
