// The helper processes' request and result, and one solve in a helper.
#include "tavrin/scheduler/mip_helper.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "tavrin/common/byte_order.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/platform/system_facts.hpp"

namespace tavrin::scheduler {

namespace {

// Both marks are eight bytes long, which kMaxResultBytes counts as its leading 8; a change of
// length has to be carried over there.
constexpr std::string_view kRequestMagic = "TMIPREQ1";
constexpr std::string_view kResultMagic = "TMIPRES1";
// The largest result a helper may write: its header and one value for each column.
constexpr std::size_t kMaxResultBytes = 8 + 1 + 4 + std::size_t{kMaxWireCount} * 8;

Error bad(std::string_view what) {
  return Error{ErrorKind::Invalid, std::string("solver helper: ") + std::string(what)};
}

void put_magic(Bytes& out, std::string_view magic) {
  out.insert(out.end(), magic.begin(), magic.end());
}
// The bit pattern is sent unchanged, so infinite bounds arrive exactly as they were.
void put_f64(Bytes& out, double v) { append_little_u64(out, std::bit_cast<std::uint64_t>(v)); }
void put_f64s(Bytes& out, const std::vector<double>& v) {
  for (double d : v) put_f64(out, d);
}

// Reads fixed-size little-endian fields off the front of a buffer.
class Reader {
 public:
  // Keeps a view and no copy, so the buffer must outlive the reader. u8, u32, f64 and f64s do not
  // check the length: callers compare left() with what they are about to read first.
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  // Checks the length itself and moves on only after a match.
  bool magic(std::string_view m) {
    if (rest_.size() < m.size() ||
        std::string_view(reinterpret_cast<const char*>(rest_.data()), m.size()) != m)
      return false;
    rest_ = rest_.subspan(m.size());
    return true;
  }
  std::uint8_t u8() {
    const std::uint8_t v = rest_[0];
    rest_ = rest_.subspan(1);
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t v = boost::endian::load_little_u32(rest_.data());
    rest_ = rest_.subspan(4);
    return v;
  }
  double f64() {
    const double v = std::bit_cast<double>(boost::endian::load_little_u64(rest_.data()));
    rest_ = rest_.subspan(8);
    return v;
  }
  std::vector<double> f64s(std::size_t n) {
    std::vector<double> v(n);
    for (double& d : v) d = f64();
    return v;
  }
  std::size_t left() const { return rest_.size(); }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace

// The order of the fields is the format: decode_mip_request reads them back in the same sequence,
// and its size formula counts the same fields, so a change here needs both changed.
Bytes encode_mip_request(const MipProgram& p, const MipOptions& options) {
  Bytes out;
  const std::size_t n = p.col_cost.size(), m = p.row_lower.size(), nnz = p.value.size();
  out.reserve(kRequestMagic.size() + 28 + n * 33 + m * 16 + nnz * 12);
  put_magic(out, kRequestMagic);
  put_f64(out, options.time_limit_seconds);
  put_f64(out, options.grace_seconds);
  append_little_u32(out, std::uint32_t(options.threads));
  append_little_u32(out, std::uint32_t(n));
  append_little_u32(out, std::uint32_t(m));
  append_little_u32(out, std::uint32_t(nnz));
  put_f64s(out, p.col_cost);
  put_f64s(out, p.col_lower);
  put_f64s(out, p.col_upper);
  for (bool b : p.col_integer) out.push_back(b ? 1 : 0);
  put_f64s(out, p.row_lower);
  put_f64s(out, p.row_upper);
  for (int s : p.col_start) append_little_u32(out, std::uint32_t(s));
  for (int r : p.row_index) append_little_u32(out, std::uint32_t(r));
  put_f64s(out, p.value);
  return out;
}

// Checks sizes and option ranges only. Whether the bounds, column starts and row indices form a
// usable program is checked by solve_mip_here before solving.
Result<std::pair<MipProgram, MipOptions>> decode_mip_request(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  if (!in.magic(kRequestMagic)) return std::unexpected(bad("not a solve request"));
  // The fixed header takes 32 bytes: two doubles for the times, then the thread count and three
  // sizes of four bytes each.
  if (in.left() < 32) return std::unexpected(bad("the request is cut off"));
  MipOptions options;
  options.time_limit_seconds = in.f64();
  options.grace_seconds = in.f64();
  options.threads = int(in.u32());
  const std::uint32_t n = in.u32(), m = in.u32(), nnz = in.u32();
  // Comes before the size formula and the resizes, so the counts sent cannot ask for unbounded
  // memory.
  if (n > kMaxWireCount || m > kMaxWireCount || nnz > kMaxWireCount)
    return std::unexpected(bad("the program is too large"));
  // The negated form also refuses NaN, for which every comparison is false. A thread count above
  // the int range turns negative and fails the lower bound. The grace may be negative, which
  // shortens the total budget.
  if (!(options.time_limit_seconds > 0 && options.time_limit_seconds <= 3600) ||
      !(std::fabs(options.grace_seconds) <= 3600) || options.threads < 1 || options.threads > 64)
    return std::unexpected(bad("the options are out of range"));
  // A column takes 25 bytes (three doubles and a flag), a row 16, a column start 4 and a nonzero
  // 12 (index and value). For n = 2, m = 1 and nnz = 2 that is 50 + 16 + 12 + 24 = 102. The exact
  // match lets all reads below go unchecked.
  const std::size_t want =
      std::size_t{n} * 25 + std::size_t{m} * 16 + (std::size_t{n} + 1) * 4 + std::size_t{nnz} * 12;
  if (in.left() != want)
    return std::unexpected(bad("the request's size does not match its program"));
  MipProgram p;
  p.col_cost = in.f64s(n);
  p.col_lower = in.f64s(n);
  p.col_upper = in.f64s(n);
  p.col_integer.resize(n);
  for (std::uint32_t j = 0; j < n; ++j) p.col_integer[j] = in.u8() != 0;
  p.row_lower = in.f64s(m);
  p.row_upper = in.f64s(m);
  // One start more than there are columns: the last marks the end of the final column's entries.
  p.col_start.resize(std::size_t{n} + 1);
  for (int& s : p.col_start) s = int(in.u32());
  p.row_index.resize(nnz);
  for (int& r : p.row_index) r = int(in.u32());
  p.value = in.f64s(nnz);
  return std::pair{std::move(p), options};
}

// The values may be empty, as for an infeasible program; the count then is 0 and the result is 13
// bytes long.
Bytes encode_mip_result(const MipResult& result) {
  Bytes out;
  put_magic(out, kResultMagic);
  out.push_back(std::uint8_t(result.status));
  append_little_u32(out, std::uint32_t(result.values.size()));
  put_f64s(out, result.values);
  return out;
}

Result<MipResult> decode_mip_result(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  // The 5 bytes are the status and the count, read below without further checks.
  if (!in.magic(kResultMagic) || in.left() < 5) return std::unexpected(bad("not a solve result"));
  MipResult r;
  const std::uint8_t status = in.u8();
  // Failed is taken as the highest status; one added after it would be refused until this bound
  // moves.
  if (status > std::uint8_t(MipStatus::Failed)) return std::unexpected(bad("an unknown status"));
  r.status = MipStatus(status);
  const std::uint32_t count = in.u32();
  if (count > kMaxWireCount || in.left() != std::size_t{count} * 8)
    return std::unexpected(bad("the result's size does not match its values"));
  r.values = in.f64s(count);
  return r;
}

// A non-empty TAVRIN_SOLVER decides alone: if it names no regular file there is no helper, and the
// one beside the executable is not tried.
std::optional<std::filesystem::path> solver_helper() {
  namespace fs = std::filesystem;
  // Passing an error code makes a failed file check answer false instead of throwing.
  std::error_code ec;
  if (const char* set = std::getenv("TAVRIN_SOLVER"); set != nullptr && *set != '\0') {
    if (fs::is_regular_file(set, ec)) return fs::path(set);
    return std::nullopt;
  }
  auto self = platform::executable_path();
  if (!self || !self->has_parent_path()) return std::nullopt;
  fs::path next = self->parent_path() / kSolverFileName;
  if (fs::is_regular_file(next, ec)) return next;
  return std::nullopt;
}

// An empty result means the helper gave no usable answer, and solve_mip then solves in its own
// process. An overrun is an answer of its own and is not solved again.
std::optional<MipResult> solve_in_helper(const std::filesystem::path& helper,
                                         const MipProgram& program, const MipOptions& options) {
  auto child = platform::ChildProcess::spawn(helper.string(), {});
  if (!child) return std::nullopt;
  const Bytes request = encode_mip_request(program, options);
  if (child->write_all(request.data(), request.size())) return std::nullopt;
  // The helper reads until end of input before it decodes, so without this close it would wait
  // forever and the loop below with it.
  child->close_stdin();
  // The helper's own clock ends it at the limit and grace, so the answer's end is near.
  Bytes answer;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    std::size_t got = 0;
    // A read error ends the loop just like the end of output; an answer cut short then fails the
    // exit status or the size check in decode_mip_result.
    if (child->read_some(chunk, sizeof chunk, got) || got == 0) break;
    if (answer.size() + got > kMaxResultBytes) return std::nullopt;
    answer.insert(answer.end(), chunk, chunk + got);
  }
  const int status = child->wait_or_kill(options.grace_seconds + 1.0);
  // Must precede the general check, which would turn an overrun into an empty result and start a
  // second solve.
  if (status == kSolverOverran) return MipResult{MipStatus::Overran, {}};
  if (status != 0) return std::nullopt;
  auto decoded = decode_mip_result(answer);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace tavrin::scheduler
