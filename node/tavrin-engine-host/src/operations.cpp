// The typed engine operations: each checks its arguments, lays out its request and reads the reply.
#include "tavrin/engine_host/operations.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <limits>

#include "tavrin/engine_protocol/payload.hpp"

namespace tavrin::engine_host {
namespace {

namespace protocol = engine_protocol;
namespace abi = engine_protocol::abi;
using Payload = engine_protocol::PayloadWriter;

// For requests that need no time limit of their own; loading, probing and embedding call
// call_engine directly with a limit sized to the work.
EngineResult<ResponseBody> call(EngineHandle& h, RequestKind kind, const Payload& p) {
  return call_engine(h, static_cast<std::uint16_t>(kind), p.span());
}

// For operations where success is the whole answer; what the reply's body holds is not looked at.
EngineResult<void> call_empty(EngineHandle& h, RequestKind kind, const Payload& p) {
  auto r = call(h, kind, p);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Used before a request is sent, so the engine has done nothing when this error comes back. The
// kind NotBuilt tells a missing ability from a broken reply.
std::unexpected<EngineError> too_old(EngineHandle& h, const char* what) {
  return engine_fail(
      EngineError::protocol(fmt::format("engine ABI {} {}", h.abi(), what), ErrorKind::NotBuilt));
}

std::unexpected<EngineError> too_short() {
  return engine_fail(EngineError::protocol("response too short"));
}

// A code outside 1 to 13 becomes 0, so 14 gives 0. A negative number from the device list turns
// into a large unsigned one and gives 0 as well.
std::int32_t known_backend(std::uint32_t raw) {
  return raw >= 1 && raw <= 13 ? static_cast<std::int32_t>(raw) : 0;
}

std::unexpected<EngineError> bad_wire_type(DType t) {
  return engine_fail(EngineError::protocol(
      fmt::format("the engine takes hidden states as f32, f16 or bf16, not {}", dtype_name(t)),
      ErrorKind::Invalid));
}

// Places one step's input at `offset` of the input area; returns its input code.
EngineResult<std::uint8_t> place_input(EngineHandle& h, const EngineShard& shard,
                                       const EngineInput& input, std::uint64_t& offset,
                                       std::uint64_t& tokens, bool many) {
  // half() bounds the input area. The copy and the changes to offset and tokens come after the
  // checks, so a refused input leaves all three as they were.
  const std::uint64_t H = h.region().half();
  if (auto* hidden = std::get_if<HiddenInput>(&input)) {
    if (shard.takes_tokens())
      return engine_fail(EngineError::invalid("this shard takes tokens, not hidden states"));
    // Three tokens of hidden size 4096 in f16 must be 3 * 4096 * 2 = 24576 bytes. The request
    // carries the token count and type but no byte length, so a mismatch has to be caught here.
    std::uint64_t expect =
        hidden->token_count * shard.info.embedding_length * dtype_size(hidden->dtype);
    if (hidden->bytes.size() != expect)
      return engine_fail(EngineError::invalid(
          "the hidden states do not match the token count and the hidden size"));
    // The second test catches a sum that wrapped past 64 bits and would look small to the first.
    if (offset + hidden->bytes.size() > H || offset + hidden->bytes.size() < offset)
      return engine_fail(
          EngineError::capacity(many ? "the hidden states do not fit"
                                     : "the hidden states do not fit in the input area"));
    if (!protocol::engine_carries(hidden->dtype)) return bad_wire_type(hidden->dtype);
    std::memcpy(h.region().input_area() + offset, hidden->bytes.data(), hidden->bytes.size());
    offset += hidden->bytes.size();
    tokens = hidden->token_count;
    return protocol::element_code(hidden->dtype);
  }
  auto ids = std::get<std::span<const std::int32_t>>(input);
  if (!shard.takes_tokens())
    return engine_fail(EngineError::invalid("this shard takes hidden states, not tokens"));
  std::uint64_t bytes = 4 * static_cast<std::uint64_t>(ids.size());
  if (ids.size() >= (std::uint64_t{1} << 32))
    return engine_fail(EngineError::capacity("too many tokens"));
  if (offset + bytes > H)
    return engine_fail(EngineError::capacity(many ? "the tokens do not fit"
                                                  : "the tokens do not fit in the input area"));
  std::memcpy(h.region().input_area() + offset, ids.data(), bytes);
  offset += bytes;
  tokens = ids.size();
  // Token ids have a code of their own in the place of the element code, so one byte tells the
  // engine which sort of input lies in the area.
  return protocol::kTokenIds;
}

// The reply holds only the row count and the width; the numbers themselves lie in the output area.
// Their type is not in the reply either, so the caller passes the one it asked for.
EngineResult<EngineOutput> read_output(EngineHandle& h, ResponseBody& body, DType out) {
  auto rows = body.read_u32();
  if (!rows) return std::unexpected(rows.error());
  auto width = body.read_u32();
  if (!width) return std::unexpected(width.error());
  // One count is widened first, so that rows times width is reckoned in 64 bits: 2 rows of 32000
  // f32 values are 256000 bytes.
  std::uint64_t bytes = std::uint64_t{*rows} * *width * dtype_size(out);
  // The counts come from the engine, so they are held against the area before a reader relies on
  // them.
  if (bytes > h.region().half())
    return engine_fail(EngineError::protocol("output larger than the area"));
  return EngineOutput{h.region().output_area(), bytes, *rows, *width, out};
}

// Copies the payload, so the request may outlive the writer. The limit is the usual one for the
// kind; the run operations replace it with one sized to their work.
EngineRequest request_of(RequestKind kind, const Payload& p) {
  return EngineRequest{kind, std::vector<std::uint8_t>(p.span().begin(), p.span().end()),
                       reply_limit(static_cast<std::uint16_t>(kind))};
}

// A floor and milliseconds of work on top, within a day (a figure read from a broken file stays
// a number).
std::chrono::milliseconds floor_and_work(std::chrono::milliseconds floor, double work_ms) {
  // The clamp comes before the cast because a double beyond the integer's range has no defined
  // conversion. An infinite figure becomes one day, a negative one 0.
  constexpr double kDayMs = 24.0 * 3600 * 1000;
  return floor +
         std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(work_ms, 0.0, kDayMs)));
}

// The type is captured by value, since the reader runs after the staging function has returned.
std::function<EngineResult<EngineOutput>(EngineHandle&, ResponseBody&)> output_reader(DType out) {
  return [out](EngineHandle& h, ResponseBody& body) { return read_output(h, body, out); };
}

}  // namespace

// Work that the device would do in one second at the speed s gets 100 seconds on top of the floor,
// so a slow but living engine is not given up early. Measured speeds are clamped first, which
// keeps the division away from tiny figures.
std::chrono::milliseconds run_limit_at(double operations, double speed, bool on_gpu) {
  // Not measured (0, or a figure that is no number): the reference device.
  const double s = speed > 0 ? std::clamp(speed, kSlowestSpeed, kFastestSpeed) : kReferenceSpeed;
  // The floor is what a call costs besides its arithmetic, on any device.
  auto kind = RequestKind::Run;
  // A GPU builds its programs for each kind of step the first time it meets one, which takes a
  // software device tens of seconds on a fresh machine: a window on a GPU has the load's floor.
  if (on_gpu) kind = RequestKind::LoadShard;
  const double floor_ms =
      static_cast<double>(reply_limit(static_cast<std::uint16_t>(kind)).count());
  // A hundredth of the device's speed, in milliseconds.
  const double work_ms = operations * 100.0 / s * 1000.0;
  return floor_and_work(std::chrono::milliseconds(static_cast<std::int64_t>(floor_ms)), work_ms);
}

// Estimates the arithmetic of a step from the model's shape. Ten tokens through 2 layers of hidden
// size 1000 count as 10 * 2 * 24 * 1000 * 1000 = 480 million operations.
std::chrono::milliseconds run_limit(const EngineShard& shard, std::uint64_t tokens,
                                    std::uint64_t output_rows) {
  const double hidden = shard.info.embedding_length;
  // The window's end may lie past the model's last layer: 0 to 99 of a model with 32 layers counts
  // as 32. The floor of 0 keeps a start beyond the end from giving negative work.
  const std::int64_t last = std::min<std::int64_t>(shard.layer_end, shard.info.n_layer);
  const double layers = static_cast<double>(std::max<std::int64_t>(last - shard.layer_start, 0));
  double operations = static_cast<double>(tokens) * layers * 24.0 * hidden * hidden;
  // The head multiplies by the vocabulary once for each output row, not for each token, so a long
  // prompt with one output row pays for it once.
  if (shard.is_head())
    operations += static_cast<double>(output_rows) * 2.0 * shard.info.vocab_size * hidden;
  // Backends 0 (not known) and 1 (the processor) get the floor of a plain run.
  return run_limit_at(operations, shard.speed, shard.backend > 1);
}

// The speed of the slowest device that holds a part of the window, since a step passes through
// each part. 0 means that none of the devices in use was measured, which run_limit_at reads as the
// reference speed.
double window_speed(const LoadOptions& o, std::int64_t layers) {
  // A GPU build asked for a GPU backend without a choice puts the window on its GPUs.
  const bool on_gpu = o.gpu.has_value() || o.backend > 1;
  // A GPU layer count of 0 or less, or one that covers the window, means the processor holds
  // nothing. With 10 of 30 layers on the GPU, both speeds count.
  const bool gpu_holds_all = on_gpu && (!o.gpu || o.gpu->layers <= 0 || o.gpu->layers >= layers);
  const bool on_processor = !gpu_holds_all;
  const bool measured = (on_gpu && o.gpu_speed > 0) || (on_processor && o.processor_speed > 0);
  if (!measured) return 0;
  // Where one device was measured and the other was not, the unmeasured one stands in at the
  // reference speed; as 0 it would win the minimum below.
  const auto known = [](double v) { return v > 0 ? v : kReferenceSpeed; };
  double speed = kFastestSpeed;
  if (on_gpu) speed = std::min(speed, known(o.gpu_speed));
  if (on_processor) speed = std::min(speed, known(o.processor_speed));
  return speed;
}

// Allows a second for each 10 million bytes: a file of 5 billion bytes gets 500 seconds above the
// floor. A size of 0 leaves the floor alone.
std::chrono::milliseconds load_limit(std::uint64_t file_bytes) {
  return floor_and_work(reply_limit(static_cast<std::uint16_t>(RequestKind::LoadShard)),
                        static_cast<double>(file_bytes) / 1e4);
}

// Reads in the order of the wire, and leaves the body just behind the model's facts, where
// load_shard reads on. A field added or moved here changes both inspect_model and load_shard.
EngineResult<EngineModelInfo> read_model_info(ResponseBody& body) {
  EngineModelInfo info;
  auto arch = body.read_string();
  if (!arch) return std::unexpected(arch.error());
  info.architecture = std::move(*arch);
  // Four 32-bit numbers, one of 64 bits and a byte: 25 bytes. This one check is what allows the
  // reads below to be used without testing each.
  if (!body.has(4 * 4 + 8 + 1)) return too_short();
  info.n_layer = *body.read_u32();
  info.embedding_length = *body.read_u32();
  info.vocab_size = *body.read_u32();
  info.context_length = *body.read_u32();
  info.total_bytes = *body.read_u64();
  info.window_capable = *body.read_u8() != 0;
  return info;
}

// The reply is the block of model facts that load_shard also gets, without a shard id before it or
// a window after it.
EngineResult<EngineModelInfo> inspect_model(EngineHandle& h, const std::string& path) {
  auto r = call(h, RequestKind::InspectModel, Payload().str(path));
  if (!r) return std::unexpected(r.error());
  return read_model_info(*r);
}

// Sends each later field only to an engine whose ABI knows it. An option that an older engine
// cannot honour is refused if the result would differ, and dropped if it would not.
EngineResult<EngineShard> load_shard(EngineHandle& h, const LoadOptions& o) {
  if (o.kv_cache_type != 0 && h.abi() < abi::kKvCacheType)
    return too_old(h, "holds only an f16 KV cache");
  // A GPU choice with 0 layers asks for nothing on the GPU, so an older engine loads the window
  // without hearing of it.
  bool send_gpu = o.gpu.has_value() && h.abi() >= abi::kGpu;
  if (o.gpu && o.gpu->layers != 0 && h.abi() < abi::kGpu)
    return too_old(h, "puts no part of a window on a GPU");
  // An older engine keeps every conversation in one cache, which holds them all the same.
  const bool send_conversations = o.conversations != 0 && h.abi() >= abi::kConversations;
  Payload p;
  p.str(o.path).i32(o.layer_start).i32(o.layer_end).i32(o.backend).i32(o.max_tokens);
  // The fields carry no names and are known by their place, so the order and the ABI conditions
  // must match what the engine reads.
  if (h.abi() >= abi::kKvCacheType) p.i32(o.kv_cache_type);
  // The index is sent plus one, so GPU 0 goes out as 1 and 0 is left to mean no choice. The two
  // zeros of the other branch hold the GPU's places, without which the conversation count would be
  // read as a GPU.
  if (send_gpu)
    p.i32(static_cast<std::int32_t>(o.gpu->index + 1)).i32(o.gpu->layers);
  else if (send_conversations)
    p.i32(0).i32(0);
  if (send_conversations) p.i32(o.conversations);
  // The engine reads the file's ranges of the window; the whole file bounds them. A file that
  // cannot be sized is the engine's to refuse.
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(o.path, ec);
  // On failure file_size returns the largest number, not 0, so the error code decides; otherwise
  // an unreadable file would get a limit of a whole day.
  auto r = call_engine(h, static_cast<std::uint16_t>(RequestKind::LoadShard), p.span(),
                       load_limit(ec ? 0 : bytes));
  if (!r) return std::unexpected(r.error());
  EngineShard shard;
  auto id = r->read_u32();
  if (!id) return std::unexpected(id.error());
  shard.id = *id;
  auto info = read_model_info(*r);
  if (!info) return std::unexpected(info.error());
  shard.info = std::move(*info);
  // Start, end and backend, four bytes each. They are the engine's own answer and may differ from
  // what was asked for.
  if (!r->has(12)) return too_short();
  shard.layer_start = *r->read_i32();
  shard.layer_end = *r->read_i32();
  shard.backend = known_backend(*r->read_u32());
  {
    // A window the engine placed on the processor alone runs at the processor's speed.
    LoadOptions placed = o;
    if (shard.backend == 1) {
      placed.gpu.reset();
      placed.backend = 1;
    }
    // The end is capped at the model's layers and the start at that end, so the count handed to
    // window_speed is not negative.
    const std::int64_t e = std::min<std::int64_t>(shard.layer_end, shard.info.n_layer);
    shard.speed = window_speed(placed, e - std::min<std::int64_t>(shard.layer_start, e));
  }
  // An older engine does not send this field, and reading it regardless would fail a load that had
  // succeeded. The shard then keeps its default.
  if (h.abi() >= abi::kCacheCut) {
    auto cut = r->read_u32();
    if (!cut) return std::unexpected(cut.error());
    shard.cache_can_be_cut = *cut != 0;
  }
  return shard;
}

EngineResult<void> unload_shard(EngineHandle& h, std::uint32_t shard) {
  return call_empty(h, RequestKind::UnloadShard, Payload().u32(shard));
}

// The input is written to the shared area now, while the request goes out later. Another run
// staged in between also starts at offset 0 and would overwrite it, so perform one before staging
// the next.
EngineResult<Staged<EngineOutput>> stage_run(EngineHandle& h, const EngineShard& shard,
                                             const EngineStep& step) {
  std::uint64_t offset = 0, tokens = 0;
  auto in_type = place_input(h, shard, step.input, offset, tokens, false);
  if (!in_type) return std::unexpected(in_type.error());
  if (tokens == 0) return engine_fail(EngineError::invalid("a step needs at least one token"));
  // A window with the head returns logits, which are f32 whatever type the step names.
  DType out = shard.is_head() ? DType::F32 : step.output;
  if (!protocol::engine_carries(out)) return bad_wire_type(out);
  Payload p;
  p.u32(shard.id).u64(step.request_id).i32(step.position).i32(static_cast<std::int32_t>(tokens));
  p.u8(*in_type).u8(step.all_outputs ? 1 : 0).u8(protocol::element_code(out)).u8(0);
  EngineRequest request = request_of(RequestKind::Run, p);
  // Without all_outputs a step is counted as one output row, however many tokens it has.
  request.limit = run_limit(shard, tokens, step.all_outputs ? tokens : 1);
  return Staged<EngineOutput>{std::move(request), output_reader(out)};
}

EngineResult<EngineOutput> run(EngineHandle& h, const EngineShard& shard, const EngineStep& step) {
  return perform(h, stage_run(h, shard, step));
}

// Lays several steps into one request. The inputs lie back to back in the input area in the order
// of the steps, and the records in the payload follow the same order, which is how the engine can
// match them.
EngineResult<Staged<EngineOutput>> stage_run_many(EngineHandle& h, const EngineShard& shard,
                                                  std::span<const EngineStep> steps) {
  if (h.abi() < abi::kRunMany) return too_old(h, "runs one request per step");
  if (steps.empty()) return engine_fail(EngineError::invalid("run_many needs at least one step"));
  DType out = shard.is_head() ? DType::F32 : steps.front().output;
  std::uint64_t offset = 0, all_tokens = 0, rows = 0;
  std::optional<std::uint8_t> common_in;
  // The step records are gathered apart because the header before them holds the common input
  // type, which is known only after the loop.
  Payload body;
  for (const auto& step : steps) {
    // The request has one place for the output type, so the steps must agree on it, also on a head
    // window where f32 is used in the end.
    if (step.output != steps.front().output)
      return engine_fail(EngineError::invalid("the steps of one run want different output types"));
    std::uint64_t tokens = 0;
    // The offset runs on from step to step while tokens starts at 0 for each: steps of 3 and 5
    // tokens take bytes 0 to 11 and 12 to 31.
    auto in_type = place_input(h, shard, step.input, offset, tokens, true);
    if (!in_type) return std::unexpected(in_type.error());
    if (tokens == 0) return engine_fail(EngineError::invalid("a step needs at least one token"));
    // There is one input code for the whole request, so f16 and bf16 states cannot be mixed in one
    // run.
    if (common_in && *common_in != *in_type)
      return engine_fail(EngineError::invalid("the steps of one run take different input types"));
    common_in = *in_type;
    all_tokens += tokens;
    rows += step.all_outputs ? tokens : 1;
    body.u64(step.request_id).i32(step.position).i32(static_cast<std::int32_t>(tokens));
    body.u8(step.all_outputs ? 1 : 0).u8(0).u8(0).u8(0);
  }
  if (steps.size() >= (std::uint64_t{1} << 32))
    return engine_fail(EngineError::capacity("too many steps"));
  if (!protocol::engine_carries(out)) return bad_wire_type(out);
  Payload p;
  // common_in is set by now: the list is not empty, and each step that got through the loop has
  // stored its code.
  p.u32(shard.id).u32(static_cast<std::uint32_t>(steps.size())).u8(*common_in);
  p.u8(protocol::element_code(out)).u16(0);
  EngineRequest request = request_of(RequestKind::RunMany, p);
  request.payload.insert(request.payload.end(), body.span().begin(), body.span().end());
  // The limit covers the sum of the tokens and rows, since one reply answers for the steps
  // together.
  request.limit = run_limit(shard, all_tokens, rows);
  return Staged<EngineOutput>{std::move(request), output_reader(out)};
}

EngineResult<EngineOutput> run_many(EngineHandle& h, const EngineShard& shard,
                                    std::span<const EngineStep> steps) {
  return perform(h, stage_run_many(h, shard, steps));
}

EngineResult<void> drop_request(EngineHandle& h, std::uint32_t shard, std::uint64_t request) {
  return call_empty(h, RequestKind::DropRequest, Payload().u32(shard).u64(request));
}

// Needs no engine handle, as it neither asks for the ABI nor touches the shared areas. The reply's
// body is ignored.
Staged<void> stage_truncate_request(std::uint32_t shard, std::uint64_t request,
                                    std::int32_t position) {
  return Staged<void>{
      request_of(RequestKind::TruncateRequest, Payload().u32(shard).u64(request).i32(position)),
      [](EngineHandle&, ResponseBody&) -> EngineResult<void> { return {}; }};
}

EngineResult<void> truncate_request(EngineHandle& h, std::uint32_t shard, std::uint64_t request,
                                    std::int32_t position) {
  return perform(h, stage_truncate_request(shard, request, position));
}

EngineResult<bool> prefetch(EngineHandle& h, std::uint32_t shard) {
  auto r = call(h, RequestKind::Prefetch, Payload().u32(shard));
  if (!r) return std::unexpected(r.error());
  // An engine that does not say is taken to read ahead.
  auto reads = r->read_u8();
  return !reads || *reads != 0;
}

EngineResult<void> set_threads(EngineHandle& h, std::uint32_t shard, std::int32_t threads) {
  return call_empty(h, RequestKind::SetThreads, Payload().u32(shard).i32(threads));
}

// The reply holds only the count; the ids come through the output area, four bytes each, and are
// copied out so that a later operation cannot change them.
EngineResult<std::vector<std::int32_t>> tokenize(EngineHandle& h, std::uint32_t shard,
                                                 const std::string& text, bool add_special) {
  auto r = call(h, RequestKind::Tokenize, Payload().u32(shard).u8(add_special ? 1 : 0).str(text));
  if (!r) return std::unexpected(r.error());
  auto n = r->read_u32();
  if (!n) return std::unexpected(n.error());
  // The count is checked before the vector is sized, so a broken reply cannot cause a huge
  // allocation or a read past the area.
  if (4 * std::uint64_t{*n} > h.region().half())
    return engine_fail(EngineError::protocol("too many tokens"));
  std::vector<std::int32_t> ids(*n);
  std::memcpy(ids.data(), h.region().output_area(), 4 * std::size_t{*n});
  return ids;
}

// Keeps the piece as bytes, because a token may end in the middle of a UTF-8 character.
// token_piece_text sends the same request and reads the piece as a string.
EngineResult<TokenPiece> token_piece(EngineHandle& h, std::uint32_t shard, std::int32_t token) {
  auto r = call(h, RequestKind::TokenPiece, Payload().u32(shard).i32(token));
  if (!r) return std::unexpected(r.error());
  auto bytes = r->read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  auto eog = r->read_u8();
  if (!eog) return std::unexpected(eog.error());
  return TokenPiece{std::move(*bytes), *eog != 0};
}

EngineResult<std::pair<std::string, bool>> token_piece_text(EngineHandle& h, std::uint32_t shard,
                                                            std::int32_t token) {
  auto r = call(h, RequestKind::TokenPiece, Payload().u32(shard).i32(token));
  if (!r) return std::unexpected(r.error());
  auto text = r->read_string();
  if (!text) return std::unexpected(text.error());
  auto eog = r->read_u8();
  if (!eog) return std::unexpected(eog.error());
  return std::pair{std::move(*text), *eog != 0};
}

// The number returned names a sampler kept by the engine. It goes into the sampling calls, and
// free_sampler gives it back.
EngineResult<std::uint32_t> new_sampler(EngineHandle& h, const SamplerSettings& s) {
  auto r = call(h, RequestKind::NewSampler,
                Payload().f32(s.temperature).i32(s.top_k).f32(s.top_p).f32(s.min_p).u64(s.seed));
  if (!r) return std::unexpected(r.error());
  return r->read_u32();
}

namespace {
// Sampling of the logits at the start of the output area.
Staged<std::int32_t> stage_sample(std::uint32_t sampler, std::uint32_t vocab_size) {
  return Staged<std::int32_t>{
      request_of(RequestKind::Sample, Payload().u32(sampler).u32(vocab_size)),
      [](EngineHandle&, ResponseBody& r) { return r.read_i32(); }};
}
}  // namespace

// No logits are passed, so this must follow the run that left them in the output area. An
// operation that writes there in between, such as sample_logits with another row, changes what is
// sampled.
EngineResult<std::int32_t> sample(EngineHandle& h, std::uint32_t sampler,
                                  std::uint32_t vocab_size) {
  return perform(h, stage_sample(sampler, vocab_size));
}

// Takes the last row when more are given: with a vocabulary of 1000 a row is 4000 bytes, and from
// 12000 bytes those from 8000 on are copied. The row is in the output area when this returns, so
// the request must be performed before the area is used again.
EngineResult<Staged<std::int32_t>> stage_sample_logits(EngineHandle& h, std::uint32_t sampler,
                                                       std::uint32_t vocab_size,
                                                       std::span<const std::uint8_t> logits) {
  std::uint64_t row = 4 * std::uint64_t{vocab_size};
  if (logits.size() < row)
    return engine_fail(EngineError::protocol(
        fmt::format("{} bytes of logits, a row is {}", logits.size(), row), ErrorKind::Invalid));
  if (row > h.region().half())
    return engine_fail(EngineError::protocol("logits larger than the area", ErrorKind::TooLarge));
  // The source may already be the output area (a head window's logits): memmove copes.
  std::memmove(h.region().output_area(), logits.data() + logits.size() - row, row);
  return stage_sample(sampler, vocab_size);
}

EngineResult<std::int32_t> sample_logits(EngineHandle& h, std::uint32_t sampler,
                                         std::uint32_t vocab_size,
                                         std::span<const std::uint8_t> logits) {
  return perform(h, stage_sample_logits(h, sampler, vocab_size, logits));
}

// Expects the rows already packed at the start of the output area, in the order of the samplers.
// Nothing returned means that one request cannot do it, which is no error: the caller samples in
// another way.
std::optional<Staged<std::vector<EngineResult<std::int32_t>>>> stage_sample_in_place(
    EngineHandle& h, std::uint32_t vocab_size, std::span<const std::uint32_t> samplers) {
  using Tokens = std::vector<EngineResult<std::int32_t>>;
  const std::uint64_t row = 4 * std::uint64_t{vocab_size};
  if (samplers.empty() || samplers.size() * row > h.region().half()) return std::nullopt;
  // A single sampler uses the plain Sample request, which needs no newer ABI. Its token, or the
  // failure to read it, becomes the one element of the list.
  if (samplers.size() == 1) {
    auto one = stage_sample(samplers[0], vocab_size);
    return Staged<Tokens>{std::move(one.request),
                          [read = std::move(one.read)](EngineHandle& handle, ResponseBody& r)
                              -> EngineResult<Tokens> { return Tokens{read(handle, r)}; }};
  }
  if (h.abi() < abi::kSampleMany || samplers.size() > protocol::kMaxRunSteps) return std::nullopt;
  Payload p;
  p.u32(vocab_size).u32(static_cast<std::uint32_t>(samplers.size()));
  for (auto sampler : samplers) p.u32(sampler);
  // The reader keeps the count by value, since the span of samplers may be gone when the reply
  // comes.
  return Staged<Tokens>{
      request_of(RequestKind::SampleMany, p),
      [n = samplers.size()](EngineHandle&, ResponseBody& answer) -> EngineResult<Tokens> {
        Tokens tokens;
        tokens.reserve(n);
        // Each token is read on its own, so a reply that ends early leaves errors in the last
        // places and keeps the tokens before them.
        for (std::size_t i = 0; i < n; ++i) tokens.push_back(answer.read_i32());
        return tokens;
      }};
}

// Copies the last row of each source into the output area and stages one request for them. The
// copying comes after the checks, so when nothing is returned the area is unchanged and the
// sources can still be sampled singly.
std::optional<Staged<std::vector<EngineResult<std::int32_t>>>> stage_sample_many(
    EngineHandle& h, std::uint32_t vocab_size, std::span<const SampleRow> rows) {
  const std::uint64_t row = 4 * std::uint64_t{vocab_size};
  std::uint8_t* const area = h.region().output_area();
  const auto fits = [&](const SampleRow& r) {
    // True when the source and the output area share a byte. Such a row is turned away because
    // copying an earlier row to the front of the area could overwrite it before its turn.
    const bool in_area =
        r.logits.data() < area + h.region().half() && area < r.logits.data() + r.logits.size();
    return r.logits.size() >= row && !in_area;
  };
  if (rows.size() < 2 || !std::all_of(rows.begin(), rows.end(), fits)) return std::nullopt;
  std::vector<std::uint32_t> samplers;
  samplers.reserve(rows.size());
  for (const auto& r : rows) samplers.push_back(r.sampler);
  // Staging only builds the request and checks the sizes. It is done before the copying because
  // its size check also guards the writes below.
  auto staged = stage_sample_in_place(h, vocab_size, samplers);
  if (!staged) return std::nullopt;
  std::uint8_t* to = area;
  for (const auto& r : rows) {
    std::memcpy(to, r.logits.data() + r.logits.size() - row, row);
    to += row;
  }
  return staged;
}

// An error of kind Engine is the engine's own refusal of the joint request, so nothing is returned
// and the rows may be tried one by one. Other errors would meet each single request as well, so
// they are repeated for each row: 3 rows give 3 copies.
std::optional<std::vector<EngineResult<std::int32_t>>> sampled_many(
    EngineResult<std::vector<EngineResult<std::int32_t>>> answer, std::size_t rows) {
  if (answer) return std::move(*answer);
  if (answer.error().kind == EngineError::Kind::Engine) return std::nullopt;
  return std::vector<EngineResult<std::int32_t>>(rows, std::unexpected(answer.error()));
}

// Gives one result for each row, in their order. The joint request is tried first, and the single
// way below serves when it cannot be staged or the engine refuses it.
std::vector<EngineResult<std::int32_t>> sample_rows(EngineHandle& h, std::uint32_t vocab_size,
                                                    std::span<const SampleRow> rows) {
  if (auto many = stage_sample_many(h, vocab_size, rows))
    if (auto tokens = sampled_many(perform(h, std::move(*many)), rows.size()))
      return std::move(*tokens);
  std::vector<EngineResult<std::int32_t>> tokens;
  tokens.reserve(rows.size());
  for (const auto& r : rows) tokens.push_back(sample_logits(h, r.sampler, vocab_size, r.logits));
  return tokens;
}

EngineResult<void> free_sampler(EngineHandle& h, std::uint32_t sampler) {
  return call_empty(h, RequestKind::FreeSampler, Payload().u32(sampler));
}

// An engine older than the operation gives an empty list and no error, so callers must not take an
// empty list as proof that the machine has no GPU.
EngineResult<std::vector<EngineDevice>> list_devices(EngineHandle& h) {
  if (h.abi() < abi::kListDevices) return std::vector<EngineDevice>{};
  auto r = call(h, RequestKind::ListDevices, Payload());
  if (!r) return std::unexpected(r.error());
  auto count = r->read_u32();
  if (!count) return std::unexpected(count.error());
  std::vector<EngineDevice> out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // The names differ in length, so the size cannot be checked once for the whole list; each
    // device's fixed part of 4 + 8 bytes is checked as it comes.
    if (!r->has(12)) return too_short();
    EngineDevice d;
    d.backend = known_backend(static_cast<std::uint32_t>(*r->read_i32()));
    d.memory_total = *r->read_u64();
    auto name = r->read_string();
    if (!name) return std::unexpected(name.error());
    d.name = std::move(*name);
    // These 12 bytes stand between one device and the next. Left unread when the engine sends
    // them, they would be taken for the start of the following device.
    if (h.abi() >= abi::kGpu) {
      if (!r->has(12)) return too_short();
      d.integrated = *r->read_u32() != 0;
      d.memory_free = *r->read_u64();
    }
    out.push_back(std::move(d));
  }
  return out;
}

EngineResult<std::uint64_t> state_size(EngineHandle& h, std::uint32_t shard,
                                       std::uint64_t request) {
  auto r = call(h, RequestKind::StateSize, Payload().u32(shard).u64(request));
  if (!r) return std::unexpected(r.error());
  return r->read_u64();
}

// The state comes through the output area and the reply gives its length, so a state larger than
// half the region cannot be fetched. The copy stays valid after later operations.
EngineResult<std::vector<std::uint8_t>> save_request(EngineHandle& h, std::uint32_t shard,
                                                     std::uint64_t request) {
  auto r = call(h, RequestKind::SaveRequest, Payload().u32(shard).u64(request));
  if (!r) return std::unexpected(r.error());
  auto n = r->read_u64();
  if (!n) return std::unexpected(n.error());
  if (*n > h.region().half())
    return engine_fail(EngineError::protocol("the KV cache does not fit the shared region"));
  const std::uint8_t* p = h.region().output_area();
  return std::vector<std::uint8_t>(p, p + *n);
}

// The bytes go through the input area from its start, over the input of a run that is staged but
// not yet performed.
EngineResult<void> restore_request(EngineHandle& h, std::uint32_t shard, std::uint64_t request,
                                   std::span<const std::uint8_t> saved) {
  if (saved.empty()) return engine_fail(EngineError::invalid("the KV cache is empty"));
  if (saved.size() > h.region().half())
    return engine_fail(EngineError::capacity("the KV cache is larger than the shared region"));
  std::memcpy(h.region().input_area(), saved.data(), saved.size());
  // The length is sent along, because the area itself does not show where the saved bytes end.
  return call_empty(h, RequestKind::RestoreRequest,
                    Payload().u32(shard).u64(request).u64(saved.size()));
}

// An empty optional means the engine can build no prompt, either because it is too old or because
// it answers Unsupported. Other failures stay errors, so a broken engine is not mistaken for a
// missing template.
EngineResult<std::optional<std::string>> chat_template(EngineHandle& h, std::uint32_t shard,
                                                       std::span<const ChatMessage> messages) {
  if (h.abi() < abi::kChatTemplate) return std::optional<std::string>{};
  Payload p;
  p.u32(shard).u32(static_cast<std::uint32_t>(messages.size()));
  for (const auto& m : messages) p.str(m.role).str(m.content);
  auto r = call(h, RequestKind::ChatTemplate, p);
  if (!r) {
    if (r.error().kind == EngineError::Kind::Engine &&
        r.error().status == EngineStatus::Unsupported)
      return std::optional<std::string>{};
    return std::unexpected(r.error());
  }
  auto prompt = r->read_string();
  if (!prompt) return std::unexpected(prompt.error());
  return std::optional<std::string>(std::move(*prompt));
}

// Returns the bandwidth first and the operations per second second; both are doubles, so a swap
// would go unnoticed by the compiler.
EngineResult<std::pair<double, double>> probe_gpu(EngineHandle& h, std::int32_t gpu,
                                                  std::chrono::nanoseconds budget) {
  if (h.abi() < abi::kGpu) return too_old(h, "cannot measure a GPU");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  // Fits the budget into 32 bits: a negative one becomes 0 and one too long the largest value. The
  // cast to milliseconds drops fractions, so 1.9 ms is sent as 1.
  std::uint32_t wire = ms < 0              ? 0
                       : ms > 0xFFFFFFFFll ? 0xFFFFFFFFu
                                           : static_cast<std::uint32_t>(ms);
  // The budget is added to the usual limit, since the engine may use it up before it replies.
  const auto limit = reply_limit(static_cast<std::uint16_t>(RequestKind::ProbeGpu)) +
                     std::chrono::milliseconds(wire);
  auto r = call_engine(h, static_cast<std::uint16_t>(RequestKind::ProbeGpu),
                       Payload().i32(gpu).u32(wire).span(), limit);
  if (!r) return std::unexpected(r.error());
  if (!r->has(16)) return too_short();
  double bandwidth = *r->read_f64();
  double flops = *r->read_f64();
  return std::pair{bandwidth, flops};
}

// Refused for an older engine before sending, so a caller that gets NotBuilt knows the target was
// not touched.
EngineResult<void> fork_request(EngineHandle& h, std::uint32_t shard, std::uint64_t source,
                                std::uint64_t target, std::int32_t position) {
  if (h.abi() < abi::kForkAndEmbed) return too_old(h, "cannot fork a request's cache");
  return call_empty(h, RequestKind::ForkRequest,
                    Payload().u32(shard).u64(source).u64(target).i32(position));
}

// The reply gives the number of values, and the floats themselves are copied from the output area,
// so the result does not change with the next operation.
EngineResult<std::vector<float>> embed(EngineHandle& h, std::uint32_t shard,
                                       const std::string& text) {
  if (h.abi() < abi::kForkAndEmbed) return too_old(h, "computes no embedding");
  // A token is a byte of the text at most; each has ten milliseconds.
  const auto limit = reply_limit(static_cast<std::uint16_t>(RequestKind::Embed)) +
                     std::chrono::milliseconds(10 * static_cast<std::int64_t>(text.size()));
  // A text of 500 bytes gets five seconds above the usual limit.
  auto r = call_engine(h, static_cast<std::uint16_t>(RequestKind::Embed),
                       Payload().u32(shard).str(text).span(), limit);
  if (!r) return std::unexpected(r.error());
  auto d = r->read_u32();
  if (!d) return std::unexpected(d.error());
  // Checked before the vector is sized, so the count in the reply cannot lead to a read beyond the
  // output area.
  if (4 * std::uint64_t{*d} > h.region().half())
    return engine_fail(EngineError::protocol("an embedding too long"));
  std::vector<float> out(*d);
  std::memcpy(out.data(), h.region().output_area(), 4 * std::size_t{*d});
  return out;
}

}  // namespace tavrin::engine_host
