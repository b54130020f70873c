#pragma once
// Solves in helper processes. The solver keeps global state, so one process solves one program at
// a time; independent programs (the backups of a plan) run side by side in helper processes, each
// a `tavrin-solver` that reads one request on its standard input and writes one result.
#include <filesystem>
#include <optional>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/error.hpp"
#include "tavrin/scheduler/mip.hpp"

namespace tavrin::scheduler {

// The helper program's file name, next to the node's own program.
inline constexpr const char* kSolverFileName = "tavrin-solver";
// The exit code of a helper whose own clock ran out (its limit and grace).
inline constexpr int kSolverOverran = 124;
// Columns, rows and matrix entries of a program sent to a helper, at most.
inline constexpr std::uint32_t kMaxWireCount = 1u << 24;

// A request: the options and the program. A result: the status and the values.
[[nodiscard]] Bytes encode_mip_request(const MipProgram& program, const MipOptions& options);
[[nodiscard]] Result<std::pair<MipProgram, MipOptions>> decode_mip_request(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] Bytes encode_mip_result(const MipResult& result);
[[nodiscard]] Result<MipResult> decode_mip_result(std::span<const std::uint8_t> bytes);

// The solve itself, in this process and on this thread, taking the process's solver for its time.
MipResult solve_mip_here(const MipProgram& program, const MipOptions& options);

// The helper program: TAVRIN_SOLVER when set, else the file next to this process's program when
// it is there; none when no helper can be found (solves then wait for the process's solver).
std::optional<std::filesystem::path> solver_helper();

// One solve in a helper process. None when the helper cannot be started or fails without an
// answer, so that the caller can solve in this process instead; an answer the helper's clock cut
// off is `Overran`.
std::optional<MipResult> solve_in_helper(const std::filesystem::path& helper,
                                         const MipProgram& program, const MipOptions& options);

}  // namespace tavrin::scheduler
