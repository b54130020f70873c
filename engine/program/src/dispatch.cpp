// The request dispatcher and the request loop over standard input and output.
#include <cstring>

#include <ggml.h>

#include "engine.hpp"
#include "tavrin/engine_protocol/payload.hpp"
#include "tavrin/platform/this_process.hpp"

namespace tavrin::engine {
namespace {

using protocol::PayloadReader;
using protocol::PayloadWriter;
using protocol::RequestKind;

// One text serves both causes because the shard lookup in handle_request gives null for an
// unreadable id and an unknown one alike.
const char* const kMalformed = "malformed request, or an unknown shard or sampler";

// Writes the model fields in a fixed order that InspectModel and LoadShard share, so a change here
// alters both replies.
void put_info(PayloadWriter& w, const tv_model_info& i) {
  // strnlen stops at the array's end, so a name that fills the whole array without a terminating
  // zero is still read within bounds.
  w.str(std::string_view(i.architecture, strnlen(i.architecture, sizeof i.architecture)));
  w.u32(i.n_layer)
      .u32(i.embedding_length)
      .u32(i.vocab_size)
      .u32(i.context_length)
      .u64(i.total_bytes);
  w.u8(i.window_capable);
}

// Sets the text and hands back the status, so a case can leave in one statement. A non-empty
// message takes precedence over tv_last_error() in request_loop.
Status refuse(std::string& message, Status st, const char* text) {
  message = text;
  return st;
}

constexpr std::uint8_t kF32 = protocol::element_code(ElementType::F32);

// The bytes a run's inputs take in the input area: token ids and f32 rows 4 a value, any other
// code 2 (an unknown one is refused after this check).
std::uint64_t input_bytes(std::uint8_t code, std::uint64_t tokens, std::uint64_t embd) {
  // With 8 tokens and rows of 4096 values, token ids take 32 bytes, f32 rows 131072 and f16 rows
  // 65536. The row width plays no part for token ids.
  if (code == protocol::kTokenIds) return 4 * tokens;
  return (code == kF32 ? 4 : 2) * tokens * embd;
}

// f16 or bf16 rows (by their element code) to f32 in the scratch; false for another code.
bool widen(std::uint8_t code, const std::uint8_t* src, std::uint64_t n,
           std::vector<float>& scratch) {
  // n counts values, not bytes. The scratch grows to the largest run so far and is never shrunk
  // here, so later runs reuse it and may find old values past n.
  if (scratch.size() < n) scratch.resize(n);
  const auto type = protocol::element_of_code(code);
  if (type == ElementType::F16) {
    ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(src), scratch.data(),
                          static_cast<int64_t>(n));
  } else if (type == ElementType::Bf16) {
    ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(src), scratch.data(),
                          static_cast<int64_t>(n));
  } else {
    return false;
  }
  return true;
}

// f32 rows to f16 or bf16 (by their element code); false for another code.
bool narrow(std::uint8_t code, const float* src, std::uint64_t n, std::uint8_t* dst) {
  // The caller provides room for n two-byte values at dst; nothing here checks it.
  const auto type = protocol::element_of_code(code);
  if (type == ElementType::F16) {
    ggml_fp32_to_fp16_row(src, reinterpret_cast<ggml_fp16_t*>(dst), static_cast<int64_t>(n));
  } else if (type == ElementType::Bf16) {
    ggml_fp32_to_bf16_row_ref(src, reinterpret_cast<ggml_bf16_t*>(dst), static_cast<int64_t>(n));
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The two maps own their handles: shards and samplers that were never unloaded or freed by a
// request are released here.
EngineState::~EngineState() {
  for (auto& [_, s] : shards_) tv_shard_free(s);
  for (auto& [_, s] : samplers_) tv_sampler_free(s);
}

// Reads the request's fields from the payload in their wire order and writes the small answer to
// reply, while bulk data passes through input() and output(). Refusals made here fill message; a
// failure status from an engine call leaves it empty, and request_loop then asks tv_last_error().
// After a failure reply may hold a partial answer, which request_loop does not send.
Status EngineState::handle_request(std::uint16_t kind, const std::vector<std::uint8_t>& payload,
                                   std::vector<std::uint8_t>& reply, std::string& message) {
  PayloadReader r(payload);
  PayloadWriter w(reply);
  const std::uint64_t H = half();
  // Consumes the shard id from the payload, so a case must call it before it reads the fields that
  // follow. The result is null when the id cannot be read or names no loaded shard.
  auto shard = [&]() -> tv_shard* {
    const auto id = r.u32();
    if (!r.ok()) return nullptr;
    auto it = shards_.find(id);
    return it == shards_.end() ? nullptr : it->second;
  };
  switch (static_cast<RequestKind>(kind)) {
    case RequestKind::Hello:
      w.u32(tv_engine_abi()).str(tv_engine_version()).u64(size_);
      return Status::Ok;
    case RequestKind::InspectModel: {
      const auto path = r.str();
      if (!r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      tv_model_info info;
      if (auto st = tv_model_inspect(path.c_str(), &info); st != Status::Ok) return st;
      put_info(w, info);
      return Status::Ok;
    }
    case RequestKind::LoadShard: {
      // The payload may end after max_tokens, after kv_cache_type, after gpu_layers or after
      // conversations. Fields that are left out keep the values tv_shard_params starts with. A gpu
      // without its gpu_layers is malformed, since the two are read as a pair.
      tv_shard_params p;
      p.model_path = r.str();
      p.layer_start = static_cast<std::uint32_t>(r.i32());
      p.layer_end = static_cast<std::uint32_t>(r.i32());
      p.backend = static_cast<std::uint32_t>(r.i32());
      p.max_tokens = static_cast<std::uint32_t>(r.i32());
      if (!r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      if (r.left() > 0) {
        p.kv_cache_type = static_cast<std::uint32_t>(r.i32());
        if (r.left() > 0) {
          p.gpu = r.i32();
          p.gpu_layers = static_cast<std::uint32_t>(r.i32());
          if (r.left() > 0) p.conversations = static_cast<std::uint32_t>(r.i32());
        }
        if (!r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      }
      tv_shard* s = nullptr;
      if (auto st = tv_shard_load(&p, &s); st != Status::Ok) return st;
      struct tv_shard_info info;
      (void)tv_shard_get_info(s, &info);  // refuses only a null shard or out
      // Shards and samplers draw their ids from the same counter. The id is taken only after the
      // load succeeded, so a failed load uses up none.
      const std::uint32_t id = next_id_++;
      shards_[id] = s;
      w.u32(id);
      put_info(w, info.info);
      w.i32(info.layer_start).i32(info.layer_end).u32(info.backend).u32(info.cache_can_be_cut);
      return Status::Ok;
    }
    case RequestKind::UnloadShard: {
      const auto id = r.u32();
      if (!r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      // An id that names no shard is still answered with Ok, so unloading the same shard twice
      // does no harm. Erasing the entry keeps later requests and the destructor from reaching the
      // freed handle.
      if (auto it = shards_.find(id); it != shards_.end()) {
        tv_shard_free(it->second);
        shards_.erase(it);
      }
      return Status::Ok;
    }
    case RequestKind::Run: return run(payload, reply, message);
    case RequestKind::DropRequest: {
      auto* s = shard();
      const auto req = r.u64();
      if (!s || !r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      return tv_shard_drop_request(s, req);
    }
    case RequestKind::TruncateRequest: {
      auto* s = shard();
      const auto req = r.u64();
      const auto pos = r.i32();
      if (!s || !r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      return tv_shard_truncate_request(s, req, pos);
    }
    case RequestKind::Prefetch: {
      auto* s = shard();
      if (!s) return refuse(message, Status::InvalidArgument, kMalformed);
      if (auto st = tv_shard_prefetch(s); st != Status::Ok) return st;
      // Whether the shard reads ahead at all: a window held in memory whole has nothing to read.
      w.u8(s->prefetchers.empty() ? 0 : 1);
      return Status::Ok;
    }
    case RequestKind::SetThreads: {
      auto* s = shard();
      const auto n = r.i32();
      if (!s || !r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      return tv_shard_set_threads(s, n);
    }
    case RequestKind::Tokenize: {
      auto* s = shard();
      const auto add = r.u8();
      const auto text = r.str();
      if (!s || !r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      std::uint64_t n = 0;
      // The token ids go to output() and the reply carries only their count. The capacity is
      // counted in ids: size_ / 8 of them at 4 bytes each fill half of size_.
      auto st = tv_shard_tokenize(s, text.data(), text.size(), add != 0,
                                  reinterpret_cast<std::int32_t*>(output()), size_ / 8, &n);
      if (st != Status::Ok) return st;
      w.u32(static_cast<std::uint32_t>(n));
      return Status::Ok;
    }
    case RequestKind::TokenPiece: {
      auto* s = shard();
      const auto tok = r.i32();
      if (!s || !r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      // Most of the work is one call with 256 bytes. If the piece is longer, the call answers
      // Capacity with the needed length in len, and a second call gets a buffer of that size: a
      // 300-byte piece is fetched with 300.
      std::vector<char> buf(256);
      std::uint64_t len = 0;
      auto st = tv_shard_token_piece(s, tok, buf.data(), buf.size(), &len);
      if (st == Status::Capacity) {
        buf.resize(len);
        st = tv_shard_token_piece(s, tok, buf.data(), buf.size(), &len);
      }
      if (st != Status::Ok) return st;
      // The piece is passed with its length, so zero bytes inside it survive. The flag after it
      // tells the caller whether this token ends the generation.
      w.str(std::string_view(buf.data(), len)).u8(tv_shard_token_is_eog(s, tok) ? 1 : 0);
      return Status::Ok;
    }
    case RequestKind::NewSampler: {
      tv_sampler_params p;
      p.temperature = r.f32();
      p.top_k = r.i32();
      p.top_p = r.f32();
      p.min_p = r.f32();
      p.seed = r.u64();
      if (!r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      tv_sampler* s = nullptr;
      if (auto st = tv_sampler_new(&p, &s); st != Status::Ok) return st;
      const std::uint32_t id = next_id_++;
      samplers_[id] = s;
      w.u32(id);
      return Status::Ok;
    }
    // Samples the n floats at the start of output(), where a run leaves its rows. The caller must
    // sample before it sends another request that writes there, such as Run, Tokenize, SaveRequest
    // or Embed.
    case RequestKind::Sample: {
      const auto id = r.u32();
      const auto n = r.u32();
      auto it = samplers_.find(id);
      // The product is taken in 64 bits: with n = 1073741824, a 32-bit 4 * n would wrap to 0 and
      // pass the check.
      if (!r.ok() || it == samplers_.end() || 4ull * n > H)
        return refuse(message, Status::InvalidArgument, kMalformed);
      std::int32_t tok = 0;
      if (auto st =
              tv_sampler_sample(it->second, reinterpret_cast<const float*>(output()), n, &tok);
          st != Status::Ok)
        return st;
      w.i32(tok);
      return Status::Ok;
    }
    case RequestKind::SampleMany: {
      // Rows sampled one after another; the samplers are all looked up before the first runs.
      const auto n = r.u32();
      const auto count = r.u32();
      // count is bounded before it sizes the vector below, and before it enters the product with
      // n.
      if (!r.ok() || count < 1 || count > protocol::kMaxRunSteps || 4ull * n * count > H)
        return refuse(message, Status::InvalidArgument, kMalformed);
      std::vector<tv_sampler*> chosen(count);
      // Looking up each id first means that a bad id in the last place is refused before any
      // sampler has run. An id may appear more than once; its sampler then takes its rows in
      // order.
      for (auto& c : chosen) {
        auto it = samplers_.find(r.u32());
        if (!r.ok() || it == samplers_.end())
          return refuse(message, Status::InvalidArgument, kMalformed);
        c = it->second;
      }
      const auto* rows = reinterpret_cast<const float*>(output());
      for (std::uint32_t i = 0; i < count; ++i) {
        std::int32_t tok = 0;
        // The rows lie back to back, so row i starts i * n floats in: with n = 3 and count = 2
        // they start at floats 0 and 3 and take 24 bytes together.
        if (auto st = tv_sampler_sample(chosen[i], rows + std::uint64_t{i} * n, n, &tok);
            st != Status::Ok)
          return st;
        w.i32(tok);
      }
      return Status::Ok;
    }
    case RequestKind::FreeSampler: {
      const auto id = r.u32();
      if (!r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      // As with UnloadShard, an unknown id is answered with Ok.
      if (auto it = samplers_.find(id); it != samplers_.end()) {
        tv_sampler_free(it->second);
        samplers_.erase(it);
      }
      return Status::Ok;
    }
    case RequestKind::ListDevices: {
      // The first call, without a buffer, only asks for the number of devices. The second fills
      // the records and may report another number, so the smaller one is used: no record is read
      // that was not allocated, or that the second call did not count.
      const std::uint32_t n = tv_list_devices(nullptr, 0);
      std::vector<tv_device_info> recs(n);
      const std::uint32_t m = std::min(n, tv_list_devices(recs.data(), n));
      w.u32(m);
      for (std::uint32_t i = 0; i < m; ++i) {
        const auto& d = recs[i];
        w.i32(d.backend)
            .u64(d.memory_total)
            .str(std::string_view(d.name, strnlen(d.name, sizeof d.name)));
        w.u32(d.integrated).u64(d.memory_free);
      }
      return Status::Ok;
    }
    case RequestKind::StateSize: {
      auto* s = shard();
      const auto req = r.u64();
      if (!s || !r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      std::uint64_t n = 0;
      if (auto st = tv_shard_state_size(s, req, &n); st != Status::Ok) return st;
      w.u64(n);
      return Status::Ok;
    }
    case RequestKind::SaveRequest: {
      auto* s = shard();
      const auto req = r.u64();
      if (!s || !r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      std::uint64_t n = 0;
      // The saved state goes to output(), at most H bytes of it, and the reply carries its length.
      // The caller has to copy it out before a later request writes there.
      if (auto st = tv_shard_save_request(s, req, output(), H, &n); st != Status::Ok) return st;
      w.u64(n);
      return Status::Ok;
    }
    case RequestKind::RestoreRequest: {
      auto* s = shard();
      const auto req = r.u64();
      const auto len = r.u64();
      // The caller places the saved bytes in input() before it sends this request; len says how
      // many, and more than H could not have fitted.
      if (!s || !r.ok() || len > H) return refuse(message, Status::InvalidArgument, kMalformed);
      return tv_shard_restore_request(s, req, input(), len);
    }
    case RequestKind::ChatTemplate: {
      auto* s = shard();
      const auto c = r.u32();
      if (!s || !r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      std::vector<std::pair<std::string, std::string>> msgs;
      // The list grows only as messages are actually read. A huge count with a short payload
      // therefore ends at the first missing string instead of allocating for the count.
      for (std::uint32_t i = 0; i < c; ++i) {
        auto role = r.str();
        auto content = r.str();
        if (!r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
        msgs.emplace_back(std::move(role), std::move(content));
      }
      std::vector<char> buf(4096);
      std::uint64_t len = 0;
      auto st = tv_shard_chat_template(s, &msgs, buf.data(), buf.size(), &len);
      // A second try is made only when the reported length is larger than the buffer, for example
      // 6000 against 4096. Any other Capacity goes back to the caller as it is.
      if (st == Status::Capacity && len > buf.size()) {
        buf.resize(len);
        st = tv_shard_chat_template(s, &msgs, buf.data(), buf.size(), &len);
      }
      if (st != Status::Ok) return st;
      w.str(std::string_view(buf.data(), len));
      return Status::Ok;
    }
    case RequestKind::ProbeGpu: {
      const auto gpu = r.i32();
      const auto budget = r.u32();
      if (!r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      double bw = 0, fl = 0;
      if (auto st = tv_gpu_probe(static_cast<std::uint32_t>(gpu), budget, &bw, &fl);
          st != Status::Ok)
        return st;
      w.f64(bw).f64(fl);
      return Status::Ok;
    }
    case RequestKind::RunMany: return run_many(payload, reply, message);
    case RequestKind::ForkRequest: {
      auto* s = shard();
      const auto src = r.u64();
      const auto dst = r.u64();
      const auto pos = r.i32();
      if (!s || !r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      return tv_shard_fork_request(s, src, dst, pos);
    }
    case RequestKind::Embed: {
      auto* s = shard();
      const auto text = r.str();
      if (!s || !r.ok()) return refuse(message, Status::InvalidArgument, kMalformed);
      std::uint32_t d = 0;
      // The vector goes to output() as f32 values and the reply carries only its length, d. The
      // limit is size_ / 8 values, as for Tokenize.
      if (auto st = tv_shard_embed(s, text.data(), text.size(), reinterpret_cast<float*>(output()),
                                   size_ / 8, &d);
          st != Status::Ok)
        return st;
      w.u32(d);
      return Status::Ok;
    }
    case RequestKind::Shutdown:  // the request loop's own
      break;
  }
  // Reached by a kind that matches no case, and by Shutdown if it is ever passed in here.
  message = "unknown request " + std::to_string(kind);
  return Status::InvalidArgument;
}

// Runs one step of one request on a shard. The input is taken from input(), the rows are left in
// output(), and the reply holds only the number of rows and their width.
Status EngineState::run(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& reply,
                        std::string& message) {
  PayloadReader r(payload);
  const auto id = r.u32();
  const auto request = r.u64();
  const auto position = r.i32();
  const auto n = r.i32();
  const auto in_type = r.u8();
  const auto all = r.u8();
  const auto out_type = r.u8();
  auto it = shards_.find(id);
  // n is checked as a signed number, so a zero or negative count is refused before it is cast to
  // unsigned.
  if (!r.ok() || it == shards_.end() || n <= 0)
    return refuse(message, Status::InvalidArgument, "malformed run request or unknown shard");
  tv_shard* s = it->second;
  const std::uint64_t H = half(), embd = s->info.embedding_length,
                      count = static_cast<std::uint64_t>(n);
  tv_batch b;
  b.request = request;
  b.position = position;
  b.token_count = static_cast<std::uint32_t>(n);
  b.all_outputs = all != 0;
  // The size is checked before the first access to the input, since widen and the shard both read
  // as much as the count tells them to.
  if (input_bytes(in_type, count, embd) > H)
    return refuse(message, Status::Capacity, "the input does not fit in the shared memory");
  if (in_type == protocol::kTokenIds) {
    b.tokens = reinterpret_cast<const std::int32_t*>(input());
  } else if (in_type == kF32) {
    b.hidden = reinterpret_cast<const float*>(input());
  } else {
    // widen may reallocate the scratch, so its data pointer is taken only afterwards.
    if (!widen(in_type, input(), count * embd, in_scratch_))
      return refuse(message, Status::InvalidArgument, "unknown input type");
    b.hidden = in_scratch_.data();
  }
  const bool head = s->head();
  // A shard without the head passes on a row for every token. One with the head gives a single row
  // unless all outputs were asked for. For 5 tokens and a vocabulary of 32000, that is 1 x 32000
  // values, or 5 x 32000 with all outputs.
  const std::uint64_t rows = !head || b.all_outputs ? count : 1;
  const std::uint64_t width = head ? s->info.vocab_size : embd;
  // Rows from the head are left as f32 whatever out_type says. Only hidden rows in another type
  // take the detour through the scratch.
  const bool direct = head || out_type == kF32;
  const std::uint64_t out_bytes = (direct ? 4 : 2) * rows * width;
  // Checked before the run, so the shard does no work for rows that have no room. Five hidden rows
  // of 4096 values take 40960 bytes at 2 bytes a value.
  if (out_bytes > H)
    return refuse(message, Status::Capacity, "the output does not fit in the shared memory");
  float* out = reinterpret_cast<float*>(output());
  if (!direct) {
    if (out_scratch_.size() < rows * width) out_scratch_.resize(rows * width);
    out = out_scratch_.data();
  }
  if (auto st = tv_shard_run(s, &b, out, rows * width); st != Status::Ok) return st;
  if (!direct && !narrow(out_type, out, rows * width, output()))
    return refuse(message, Status::InvalidArgument, "unknown output type");
  PayloadWriter(reply).u32(static_cast<std::uint32_t>(rows)).u32(static_cast<std::uint32_t>(width));
  return Status::Ok;
}

// Runs k steps, each with its own request and position, in one call. Their inputs lie back to back
// in input(), and the reply gives the total number of rows and their common width.
Status EngineState::run_many(const std::vector<std::uint8_t>& payload,
                             std::vector<std::uint8_t>& reply, std::string& message) {
  PayloadReader r(payload);
  const auto id = r.u32();
  const auto k = r.u32();
  const auto in_type = r.u8();
  const auto out_type = r.u8();
  (void)r.u16();
  auto it = shards_.find(id);
  // k is bounded here, before it sizes the batch list.
  if (!r.ok() || k < 1 || k > protocol::kMaxRunSteps || it == shards_.end())
    return refuse(message, Status::InvalidArgument, "malformed run-many request or unknown shard");
  tv_shard* s = it->second;
  const bool head = s->head();
  const std::uint64_t H = half(), embd = s->info.embedding_length;
  std::vector<tv_batch> batches(k);
  // T sums the input tokens and R the output rows over all steps. On a shard with the head, a step
  // of 3 tokens with one output and a step of 2 with all outputs give T = 5 and R = 1 + 2 = 3.
  std::uint64_t T = 0, R = 0;
  for (auto& b : batches) {
    b.request = r.u64();
    b.position = r.i32();
    const auto n = r.i32();
    // Three more bytes follow the flag in each step; they are read only to get past them.
    b.all_outputs = r.u8() != 0;
    (void)r.u8();
    (void)r.u16();
    if (!r.ok() || n <= 0)
      return refuse(message, Status::InvalidArgument, "malformed run-many step");
    b.token_count = static_cast<std::uint32_t>(n);
    T += b.token_count;
    R += !head || b.all_outputs ? b.token_count : 1;
  }
  if (input_bytes(in_type, T, embd) > H)
    return refuse(message, Status::Capacity, "the inputs do not fit in the shared memory");
  const float* hidden = nullptr;
  if (in_type == kF32) {
    hidden = reinterpret_cast<const float*>(input());
  } else if (in_type != protocol::kTokenIds) {
    // All steps share one input type, so their rows are widened in one pass.
    if (!widen(in_type, input(), T * embd, in_scratch_))
      return refuse(message, Status::InvalidArgument, "unknown input type");
    hidden = in_scratch_.data();
  }
  // Second pass, once the inputs are known to fit and the scratch has its final place. before
  // counts the tokens of the earlier steps: after a step of 3 tokens, the next one starts at id 3,
  // or at value 3 * embd of the rows.
  std::uint64_t before = 0;
  for (auto& b : batches) {
    if (in_type == protocol::kTokenIds)
      b.tokens = reinterpret_cast<const std::int32_t*>(input()) + before;
    else
      b.hidden = hidden + before * embd;
    before += b.token_count;
  }
  const std::uint64_t width = head ? s->info.vocab_size : embd;
  const bool direct = head || out_type == kF32;
  // The limit applies to the rows of all steps together, not to each step.
  if ((direct ? 4 : 2) * R * width > H)
    return refuse(message, Status::Capacity, "the outputs do not fit in the shared memory");
  float* out = reinterpret_cast<float*>(output());
  if (!direct) {
    if (out_scratch_.size() < R * width) out_scratch_.resize(R * width);
    out = out_scratch_.data();
  }
  if (auto st = tv_shard_run_many(s, batches.data(), batches.size(), out, R * width);
      st != Status::Ok)
    return st;
  if (!direct && !narrow(out_type, out, R * width, output()))
    return refuse(message, Status::InvalidArgument, "unknown output type");
  PayloadWriter(reply).u32(static_cast<std::uint32_t>(R)).u32(static_cast<std::uint32_t>(width));
  return Status::Ok;
}

// ---- frames ----

namespace {

// Discards n bytes of input without keeping them; false at the end of input.
bool skip_input(std::uint64_t n) {
  // The buffer is fixed, so the memory used does not depend on n: 150000 bytes are read as 65536,
  // 65536 and 18928. For n = 0 nothing is read.
  std::uint8_t buf[65536];
  while (n > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
    if (!platform::read_standard_input(buf, take)) return false;
    n -= take;
  }
  return true;
}

// The status travels in the header field that holds the kind in a request. Header and payload are
// joined in one buffer and handed over in a single write.
bool write_response(Status status, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame(protocol::kFrameHeaderSize + payload.size());
  protocol::write_frame_head(frame.data(), static_cast<std::uint32_t>(payload.size()),
                             static_cast<std::uint16_t>(status));
  std::copy(payload.begin(), payload.end(), frame.begin() + protocol::kFrameHeaderSize);
  return platform::write_standard_output(frame.data(), frame.size());
}

// The text is written as a protocol string, so the payload of a failure is read like any other
// string field.
bool write_failure(Status status, std::string_view text) {
  PayloadWriter message;
  message.str(text);
  return write_response(status, message.span());
}

}  // namespace

// Serves one request at a time and answers in the order of arrival. A refused or failed request
// does not end the loop; Shutdown, the end of input, a malformed header or a failed write does.
void request_loop(EngineState& state) {
  std::vector<std::uint8_t> payload;
  for (;;) {
    std::uint8_t head[protocol::kFrameHeaderSize];
    // The length comes first: one below 4 ends the loop before the rest of the header is read.
    if (!platform::read_standard_input(head, 4)) return;
    if (!protocol::read_frame_head(head).well_formed()) return;
    if (!platform::read_standard_input(head + 4, 4)) return;
    const protocol::FrameHead frame = protocol::read_frame_head(head);
    const auto kind = static_cast<protocol::RequestKind>(frame.code);
    const std::uint64_t n = frame.payload_size();
    if (n > protocol::kMaxRequestPayload) {
      // Bounded before anything is allocated: the bytes are read past and the request refused.
      if (!skip_input(n)) return;
      if (kind == protocol::RequestKind::Shutdown) {
        (void)write_response(Status::Ok, {});
        return;
      }
      if (!write_failure(Status::Capacity, "the request of " + std::to_string(n) +
                                               " bytes is larger than the engine takes"))
        return;
      continue;
    }
    if (payload.size() < n) payload.resize(n, 0);
    // The vector is reused between requests. Cutting it to exactly n keeps the tail of a longer
    // earlier request out of the reader's sight, which matters where LoadShard decides by the
    // bytes left.
    payload.resize(n);
    if (n > 0 && !platform::read_standard_input(payload.data(), n)) return;
    if (kind == protocol::RequestKind::Shutdown) {
      (void)write_response(Status::Ok, {});
      return;
    }
    // Both start empty for each request; a message left from an earlier one would hide the text of
    // tv_last_error().
    std::vector<std::uint8_t> reply;
    std::string message;
    const Status st = state.handle_request(frame.code, payload, reply, message);
    const bool ok = st == Status::Ok
                        ? write_response(Status::Ok, reply)
                        : write_failure(st, message.empty() ? tv_last_error() : message);
    if (!ok) return;
  }
}

}  // namespace tavrin::engine
