// The request dispatcher and the request loop over standard input and output.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine.hpp"
#include "ggml.h"

namespace tavrin::engine {
namespace {

const char* const kMalformed = "malformed request, or an unknown shard or sampler";

class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& p) : p_(p) {}
  bool ok() const { return ok_; }
  std::size_t left() const { return p_.size() - at_; }
  template <class T>
  T get() {
    T v{};
    if (left() < sizeof(T)) {
      ok_ = false;
      return v;
    }
    std::memcpy(&v, p_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  std::string str() {
    const auto n = get<std::uint32_t>();
    if (!ok_ || left() < n) {
      ok_ = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(p_.data() + at_), n);
    at_ += n;
    return s;
  }

 private:
  const std::vector<std::uint8_t>& p_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  template <class T>
  Writer& put(T v) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
    out_.insert(out_.end(), b, b + sizeof(T));
    return *this;
  }
  Writer& str(std::string_view s) {
    put(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  Writer& info(const tv_model_info& i) {
    str(std::string_view(i.architecture, strnlen(i.architecture, sizeof i.architecture)));
    return put(i.n_layer).put(i.embedding_length).put(i.vocab_size).put(i.context_length).put(i.total_bytes).put(
        i.window_capable);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

tv_status refuse(std::string& message, tv_status st, const char* text) {
  message = text;
  return st;
}

// f16 or bf16 rows to f32 in the scratch; false for an unknown type.
bool widen(std::uint8_t type, const std::uint8_t* src, std::uint64_t n, std::vector<float>& scratch) {
  if (scratch.size() < n) scratch.resize(n);
  if (type == 2) {
    ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(src), scratch.data(), static_cast<int64_t>(n));
  } else if (type == 3) {
    ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(src), scratch.data(), static_cast<int64_t>(n));
  } else {
    return false;
  }
  return true;
}

bool narrow(std::uint8_t type, const float* src, std::uint64_t n, std::uint8_t* dst) {
  if (type == 2) {
    ggml_fp32_to_fp16_row(src, reinterpret_cast<ggml_fp16_t*>(dst), static_cast<int64_t>(n));
  } else if (type == 3) {
    ggml_fp32_to_bf16_row_ref(src, reinterpret_cast<ggml_bf16_t*>(dst), static_cast<int64_t>(n));
  } else {
    return false;
  }
  return true;
}

}  // namespace

EngineState::~EngineState() {
  for (auto& [_, s] : shards_) tv_shard_free(s);
  for (auto& [_, s] : samplers_) tv_sampler_free(s);
}

tv_status EngineState::handle_request(std::uint16_t kind, const std::vector<std::uint8_t>& payload,
                                      std::vector<std::uint8_t>& reply, std::string& message) {
  Reader r(payload);
  Writer w(reply);
  const std::uint64_t H = half();
  auto shard = [&]() -> tv_shard* {
    const auto id = r.get<std::uint32_t>();
    if (!r.ok()) return nullptr;
    auto it = shards_.find(id);
    return it == shards_.end() ? nullptr : it->second;
  };
  switch (kind) {
    case 1:  // Hello
      w.put(tv_engine_abi()).str(tv_engine_version()).put(size_);
      return TV_OK;
    case 2: {  // InspectModel
      const auto path = r.str();
      if (!r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      tv_model_info info;
      if (auto st = tv_model_inspect(path.c_str(), &info); st != TV_OK) return st;
      w.info(info);
      return TV_OK;
    }
    case 3: {  // LoadShard
      tv_shard_params p;
      p.model_path = r.str();
      p.layer_start = static_cast<std::uint32_t>(r.get<std::int32_t>());
      p.layer_end = static_cast<std::uint32_t>(r.get<std::int32_t>());
      p.backend = static_cast<std::uint32_t>(r.get<std::int32_t>());
      p.max_tokens = static_cast<std::uint32_t>(r.get<std::int32_t>());
      if (!r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      if (r.left() > 0) {
        p.kv_cache_type = static_cast<std::uint32_t>(r.get<std::int32_t>());
        if (r.left() > 0) {
          p.gpu = r.get<std::int32_t>();
          p.gpu_layers = static_cast<std::uint32_t>(r.get<std::int32_t>());
        }
        if (!r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      }
      tv_shard* s = nullptr;
      if (auto st = tv_shard_load(&p, &s); st != TV_OK) return st;
      struct tv_shard_info info;
      tv_shard_info(s, &info);
      const std::uint32_t id = next_id_++;
      shards_[id] = s;
      w.put(id).info(info.info).put(info.layer_start).put(info.layer_end).put(info.backend).put(
          static_cast<std::uint32_t>(info.cache_can_be_cut));
      return TV_OK;
    }
    case 4: {  // UnloadShard
      const auto id = r.get<std::uint32_t>();
      if (!r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      if (auto it = shards_.find(id); it != shards_.end()) {
        tv_shard_free(it->second);
        shards_.erase(it);
      }
      return TV_OK;
    }
    case 5: return run(payload, reply, message);
    case 6: {  // DropRequest
      auto* s = shard();
      const auto req = r.get<std::uint64_t>();
      if (!s || !r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      return tv_shard_drop_request(s, req);
    }
    case 7: {  // TruncateRequest
      auto* s = shard();
      const auto req = r.get<std::uint64_t>();
      const auto pos = r.get<std::int32_t>();
      if (!s || !r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      return tv_shard_truncate_request(s, req, pos);
    }
    case 8: {  // Prefetch
      auto* s = shard();
      if (!s) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      return tv_shard_prefetch(s);
    }
    case 9: {  // SetThreads
      auto* s = shard();
      const auto n = r.get<std::int32_t>();
      if (!s || !r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      return tv_shard_set_threads(s, n);
    }
    case 10: {  // Tokenize
      auto* s = shard();
      const auto add = r.get<std::uint8_t>();
      const auto text = r.str();
      if (!s || !r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      std::uint64_t n = 0;
      auto st = tv_shard_tokenize(s, text.data(), text.size(), add != 0, reinterpret_cast<std::int32_t*>(output()),
                                  size_ / 8, &n);
      if (st != TV_OK) return st;
      w.put(static_cast<std::uint32_t>(n));
      return TV_OK;
    }
    case 11: {  // TokenPiece
      auto* s = shard();
      const auto tok = r.get<std::int32_t>();
      if (!s || !r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      std::vector<char> buf(256);
      std::uint64_t len = 0;
      auto st = tv_shard_token_piece(s, tok, buf.data(), buf.size(), &len);
      if (st == TV_CAPACITY_EXHAUSTED) {
        buf.resize(len);
        st = tv_shard_token_piece(s, tok, buf.data(), buf.size(), &len);
      }
      if (st != TV_OK) return st;
      w.str(std::string_view(buf.data(), len)).put(static_cast<std::uint8_t>(tv_shard_token_is_eog(s, tok)));
      return TV_OK;
    }
    case 12: {  // NewSampler
      tv_sampler_params p;
      p.temperature = r.get<float>();
      p.top_k = r.get<std::int32_t>();
      p.top_p = r.get<float>();
      p.min_p = r.get<float>();
      p.seed = r.get<std::uint64_t>();
      if (!r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      tv_sampler* s = nullptr;
      if (auto st = tv_sampler_new(&p, &s); st != TV_OK) return st;
      const std::uint32_t id = next_id_++;
      samplers_[id] = s;
      w.put(id);
      return TV_OK;
    }
    case 13: {  // Sample
      const auto id = r.get<std::uint32_t>();
      const auto n = r.get<std::uint32_t>();
      auto it = samplers_.find(id);
      if (!r.ok() || it == samplers_.end() || 4ull * n > H) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      std::int32_t tok = 0;
      if (auto st = tv_sampler_sample(it->second, reinterpret_cast<const float*>(output()), n, &tok); st != TV_OK)
        return st;
      w.put(tok);
      return TV_OK;
    }
    case 14: {  // FreeSampler
      const auto id = r.get<std::uint32_t>();
      if (!r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      if (auto it = samplers_.find(id); it != samplers_.end()) {
        tv_sampler_free(it->second);
        samplers_.erase(it);
      }
      return TV_OK;
    }
    case 16: {  // ListDevices
      const std::uint32_t n = tv_list_devices(nullptr, 0);
      std::vector<tv_device_info> recs(n);
      const std::uint32_t m = std::min(n, tv_list_devices(recs.data(), n));
      w.put(m);
      for (std::uint32_t i = 0; i < m; ++i) {
        const auto& d = recs[i];
        w.put(d.backend).put(d.memory_total).str(std::string_view(d.name, strnlen(d.name, sizeof d.name)));
        w.put(static_cast<std::uint32_t>(d.integrated)).put(d.memory_free);
      }
      return TV_OK;
    }
    case 17: {  // StateSize
      auto* s = shard();
      const auto req = r.get<std::uint64_t>();
      if (!s || !r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      std::uint64_t n = 0;
      if (auto st = tv_shard_state_size(s, req, &n); st != TV_OK) return st;
      w.put(n);
      return TV_OK;
    }
    case 18: {  // SaveRequest
      auto* s = shard();
      const auto req = r.get<std::uint64_t>();
      if (!s || !r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      std::uint64_t n = 0;
      if (auto st = tv_shard_save_request(s, req, output(), H, &n); st != TV_OK) return st;
      w.put(n);
      return TV_OK;
    }
    case 19: {  // RestoreRequest
      auto* s = shard();
      const auto req = r.get<std::uint64_t>();
      const auto len = r.get<std::uint64_t>();
      if (!s || !r.ok() || len > H) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      return tv_shard_restore_request(s, req, input(), len);
    }
    case 20: {  // ChatTemplate
      auto* s = shard();
      const auto c = r.get<std::uint32_t>();
      if (!s || !r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      std::vector<std::pair<std::string, std::string>> msgs;
      for (std::uint32_t i = 0; i < c; ++i) {
        auto role = r.str();
        auto content = r.str();
        if (!r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
        msgs.emplace_back(std::move(role), std::move(content));
      }
      std::vector<char> buf(4096);
      std::uint64_t len = 0;
      auto st = tv_shard_chat_template(s, &msgs, buf.data(), buf.size(), &len);
      if (st == TV_CAPACITY_EXHAUSTED && len > buf.size()) {
        buf.resize(len);
        st = tv_shard_chat_template(s, &msgs, buf.data(), buf.size(), &len);
      }
      if (st != TV_OK) return st;
      w.str(std::string_view(buf.data(), len));
      return TV_OK;
    }
    case 21: {  // ProbeGpu
      const auto gpu = r.get<std::int32_t>();
      const auto budget = r.get<std::uint32_t>();
      if (!r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      double bw = 0, fl = 0;
      if (auto st = tv_gpu_probe(static_cast<std::uint32_t>(gpu), budget, &bw, &fl); st != TV_OK) return st;
      w.put(bw).put(fl);
      return TV_OK;
    }
    case 22: return run_many(payload, reply, message);
    case 23: {  // ForkRequest
      auto* s = shard();
      const auto src = r.get<std::uint64_t>();
      const auto dst = r.get<std::uint64_t>();
      const auto pos = r.get<std::int32_t>();
      if (!s || !r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      return tv_shard_fork_request(s, src, dst, pos);
    }
    case 24: {  // Embed
      auto* s = shard();
      const auto text = r.str();
      if (!s || !r.ok()) return refuse(message, TV_INVALID_ARGUMENT, kMalformed);
      std::uint32_t d = 0;
      if (auto st = tv_shard_embed(s, text.data(), text.size(), reinterpret_cast<float*>(output()), size_ / 8, &d);
          st != TV_OK)
        return st;
      w.put(d);
      return TV_OK;
    }
    default:
      message = "unknown request " + std::to_string(kind);
      return TV_INVALID_ARGUMENT;
  }
}

tv_status EngineState::run(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& reply,
                           std::string& message) {
  Reader r(payload);
  const auto id = r.get<std::uint32_t>();
  const auto request = r.get<std::uint64_t>();
  const auto position = r.get<std::int32_t>();
  const auto n = r.get<std::int32_t>();
  const auto in_type = r.get<std::uint8_t>();
  const auto all = r.get<std::uint8_t>();
  const auto out_type = r.get<std::uint8_t>();
  auto it = shards_.find(id);
  if (!r.ok() || it == shards_.end() || n <= 0)
    return refuse(message, TV_INVALID_ARGUMENT, "malformed run request or unknown shard");
  tv_shard* s = it->second;
  const std::uint64_t H = half(), embd = s->info.embedding_length, count = static_cast<std::uint64_t>(n);
  tv_batch b;
  b.request = request;
  b.position = position;
  b.token_count = static_cast<std::uint32_t>(n);
  b.all_outputs = all != 0;
  const std::uint64_t in_bytes = in_type == 0 ? 4 * count : in_type == 1 ? 4 * count * embd : 2 * count * embd;
  if (in_bytes > H) return refuse(message, TV_CAPACITY_EXHAUSTED, "the input does not fit in the shared memory");
  if (in_type == 0) {
    b.tokens = reinterpret_cast<const std::int32_t*>(input());
  } else if (in_type == 1) {
    b.hidden = reinterpret_cast<const float*>(input());
  } else {
    if (!widen(in_type, input(), count * embd, in_scratch_)) return refuse(message, TV_INVALID_ARGUMENT, "unknown input type");
    b.hidden = in_scratch_.data();
  }
  const bool head = s->head();
  const std::uint64_t rows = !head || b.all_outputs ? count : 1;
  const std::uint64_t width = head ? s->info.vocab_size : embd;
  const bool direct = head || out_type == 1;
  const std::uint64_t out_bytes = (direct ? 4 : 2) * rows * width;
  if (out_bytes > H) return refuse(message, TV_CAPACITY_EXHAUSTED, "the output does not fit in the shared memory");
  float* out = reinterpret_cast<float*>(output());
  if (!direct) {
    if (out_scratch_.size() < rows * width) out_scratch_.resize(rows * width);
    out = out_scratch_.data();
  }
  if (auto st = tv_shard_run(s, &b, out, rows * width); st != TV_OK) return st;
  if (!direct && !narrow(out_type, out, rows * width, output()))
    return refuse(message, TV_INVALID_ARGUMENT, "unknown output type");
  Writer(reply).put(static_cast<std::uint32_t>(rows)).put(static_cast<std::uint32_t>(width));
  return TV_OK;
}

tv_status EngineState::run_many(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& reply,
                                std::string& message) {
  Reader r(payload);
  const auto id = r.get<std::uint32_t>();
  const auto k = r.get<std::uint32_t>();
  const auto in_type = r.get<std::uint8_t>();
  const auto out_type = r.get<std::uint8_t>();
  r.get<std::uint16_t>();
  auto it = shards_.find(id);
  if (!r.ok() || k < 1 || k > 4096 || it == shards_.end())
    return refuse(message, TV_INVALID_ARGUMENT, "malformed run-many request or unknown shard");
  tv_shard* s = it->second;
  const bool head = s->head();
  const std::uint64_t H = half(), embd = s->info.embedding_length;
  std::vector<tv_batch> batches(k);
  std::uint64_t T = 0, R = 0;
  for (auto& b : batches) {
    b.request = r.get<std::uint64_t>();
    b.position = r.get<std::int32_t>();
    const auto n = r.get<std::int32_t>();
    b.all_outputs = r.get<std::uint8_t>() != 0;
    r.get<std::uint8_t>();
    r.get<std::uint16_t>();
    if (!r.ok() || n <= 0) return refuse(message, TV_INVALID_ARGUMENT, "malformed run-many step");
    b.token_count = static_cast<std::uint32_t>(n);
    T += b.token_count;
    R += !head || b.all_outputs ? b.token_count : 1;
  }
  const std::uint64_t in_bytes = in_type == 0 ? 4 * T : in_type == 1 ? 4 * T * embd : 2 * T * embd;
  if (in_bytes > H) return refuse(message, TV_CAPACITY_EXHAUSTED, "the inputs do not fit in the shared memory");
  const float* hidden = nullptr;
  if (in_type == 1) {
    hidden = reinterpret_cast<const float*>(input());
  } else if (in_type != 0) {
    if (!widen(in_type, input(), T * embd, in_scratch_)) return refuse(message, TV_INVALID_ARGUMENT, "unknown input type");
    hidden = in_scratch_.data();
  }
  std::uint64_t before = 0;
  for (auto& b : batches) {
    if (in_type == 0)
      b.tokens = reinterpret_cast<const std::int32_t*>(input()) + before;
    else
      b.hidden = hidden + before * embd;
    before += b.token_count;
  }
  const std::uint64_t width = head ? s->info.vocab_size : embd;
  const bool direct = head || out_type == 1;
  if ((direct ? 4 : 2) * R * width > H)
    return refuse(message, TV_CAPACITY_EXHAUSTED, "the outputs do not fit in the shared memory");
  float* out = reinterpret_cast<float*>(output());
  if (!direct) {
    if (out_scratch_.size() < R * width) out_scratch_.resize(R * width);
    out = out_scratch_.data();
  }
  if (auto st = tv_shard_run_many(s, batches.data(), batches.size(), out, R * width); st != TV_OK) return st;
  if (!direct && !narrow(out_type, out, R * width, output()))
    return refuse(message, TV_INVALID_ARGUMENT, "unknown output type");
  Writer(reply).put(static_cast<std::uint32_t>(R)).put(static_cast<std::uint32_t>(width));
  return TV_OK;
}

// ---- frames ----

namespace {

// Reads exactly n bytes; false at the end of input or on an error.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Discards n bytes of input without keeping them; false at the end of input.
bool skip(int fd, std::uint64_t n) {
  std::uint8_t buf[65536];
  while (n > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
    if (!read_exact(fd, buf, take)) return false;
    n -= take;
  }
  return true;
}

}  // namespace

bool write_response(int fd, std::uint16_t status, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame(8 + payload.size());
  const std::uint32_t len = static_cast<std::uint32_t>(payload.size() + 4);
  std::memcpy(frame.data(), &len, 4);
  std::memcpy(frame.data() + 4, &status, 2);
  if (!payload.empty()) std::memcpy(frame.data() + 8, payload.data(), payload.size());
  return write_all(fd, frame.data(), frame.size());
}

void request_loop(EngineState& state, int in_fd, int out_fd) {
  std::vector<std::uint8_t> payload;
  for (;;) {
    std::uint8_t head[4];
    if (!read_exact(in_fd, head, 4)) return;
    std::uint32_t len;
    std::memcpy(&len, head, 4);
    if (len < 4) return;
    std::uint8_t kb[4];
    if (!read_exact(in_fd, kb, 4)) return;
    std::uint16_t kind;
    std::memcpy(&kind, kb, 2);
    const std::uint64_t n = len - 4;
    if (n > kMaxRequestPayload) {
      // Bounded before anything is allocated: the bytes are read past and the request refused.
      if (!skip(in_fd, n)) return;
      if (kind == 15) {
        write_response(out_fd, TV_OK, {});
        return;
      }
      const std::string msg = "the request of " + std::to_string(n) + " bytes is larger than the engine takes";
      std::vector<std::uint8_t> err(4 + msg.size());
      const auto m = static_cast<std::uint32_t>(msg.size());
      std::memcpy(err.data(), &m, 4);
      std::memcpy(err.data() + 4, msg.data(), msg.size());
      if (!write_response(out_fd, TV_CAPACITY_EXHAUSTED, err)) return;
      continue;
    }
    if (payload.size() < n) payload.resize(n, 0);
    payload.resize(n);
    if (n > 0 && !read_exact(in_fd, payload.data(), n)) return;
    if (kind == 15) {
      write_response(out_fd, TV_OK, {});
      return;
    }
    std::vector<std::uint8_t> reply;
    std::string message;
    const tv_status st = state.handle_request(kind, payload, reply, message);
    bool ok;
    if (st == TV_OK) {
      ok = write_response(out_fd, TV_OK, reply);
    } else {
      const std::string& text = message.empty() ? tv_last_error() : message;
      std::vector<std::uint8_t> err(4 + text.size());
      const auto m = static_cast<std::uint32_t>(text.size());
      std::memcpy(err.data(), &m, 4);
      if (!text.empty()) std::memcpy(err.data() + 4, text.data(), text.size());
      ok = write_response(out_fd, st, err);
    }
    if (!ok) return;
  }
}

}  // namespace tavrin::engine
