// The engine program as the node drives it: a real process, its frames, its region and every
// request kind, on small fixture models.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gguf.h>

#include "tavrin/engine_host/operations.hpp"
#include "tavrin/fixture/fixture.hpp"
#include "tavrin/platform/process.hpp"
#include "tavrin/platform/system_facts.hpp"

namespace fs = std::filesystem;
using namespace tavrin::engine_host;

namespace {

std::string engine_path() {
  const fs::path dir = TAVRIN_ENGINE_BIN_DIR;
  const auto& f = tavrin::platform::cpu_features();
  if (f.avx2 && f.fma && f.f16c && f.bmi2 && fs::exists(dir / "tavrin-engine"))
    return dir / "tavrin-engine";
  if (fs::exists(dir / "tavrin-engine-base")) return dir / "tavrin-engine-base";
  return dir / "tavrin-engine";
}

constexpr std::uint32_t kLayers = 4;

class Models {
 public:
  static Models& get() {
    static Models m;
    return m;
  }
  fs::path llama() { return model("llama", true); }
  fs::path dir() const { return dir_; }
  fs::path model(const std::string& name, bool chat) {
    auto p = dir_ / (name + (chat ? "-chat" : "") + ".gguf");
    if (fs::exists(p)) return p;
    tavrin::fixture::ModelSpec s;
    s.arch = name;
    s.n_layer = kLayers;
    s.seed = 3;
    if (chat) s.chat_template = tavrin::fixture::chatml_template();
    auto r = tavrin::fixture::write_model(s, p);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return p;
  }
  ~Models() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  Models() {
    dir_ = fs::temp_directory_path() /
           ("tavrin-engine-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  fs::path dir_;
};

EngineHandle start(std::uint64_t size = 4 << 20) {
  auto h = start_engine(engine_path(), size);
  EXPECT_TRUE(h) << (h ? "" : h.error().display());
  return std::move(*h);
}

EngineShard load(EngineHandle& h, std::int32_t s, std::int32_t e, std::int32_t max_tokens = 256) {
  LoadOptions o;
  o.path = Models::get().llama();
  o.layer_start = s;
  o.layer_end = e;
  o.max_tokens = max_tokens;
  auto r = load_shard(h, o);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  // Few compute threads: the fixtures are tiny and the test machine is shared.
  if (r) {
    EXPECT_TRUE(set_threads(h, r->id, 1));
  }
  return r ? *r : EngineShard{};
}

std::string display(const EngineError& e) { return e.display(); }

// Raw frames, for what the host never sends.
struct Raw {
  tavrin::platform::ChildProcess child;
  SharedRegion region;
  static Raw start() {
    Raw r;
    r.region = *create_shared_region(65536);
    r.child = *tavrin::platform::ChildProcess::spawn(
        engine_path(), {"--shm", r.region.name, "--shm-size", std::to_string(r.region.size)});
    return r;
  }
  void send(std::uint32_t len, std::uint16_t kind, const std::vector<std::uint8_t>& payload = {},
            bool whole = true) {
    std::vector<std::uint8_t> f(8);
    std::memcpy(f.data(), &len, 4);
    std::memcpy(f.data() + 4, &kind, 2);
    f.insert(f.end(), payload.begin(), payload.end());
    if (!whole) f.resize(4);
    ASSERT_FALSE(child.write_all(f.data(), f.size()));
  }
  // Status and message of the next reply; status -1 when the output ended.
  std::pair<int, std::string> reply() {
    std::uint8_t h[8];
    if (child.read_exact(h, 8)) return {-1, ""};
    std::uint32_t len;
    std::uint16_t st;
    std::memcpy(&len, h, 4);
    std::memcpy(&st, h + 4, 2);
    std::vector<std::uint8_t> body(len - 4);
    if (!body.empty() && child.read_exact(body.data(), body.size())) return {-1, ""};
    std::string msg;
    if (st != 0 && body.size() >= 4) msg.assign(body.begin() + 4, body.end());
    return {st, msg};
  }
};

}  // namespace

TEST(CommandLine, UsageAndRegion) {
  auto region = *create_shared_region(65536);
  const std::string size = std::to_string(region.size);
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 2},
      {{"--shm", region.name}, 2},
      {{"--shm", region.name, "--shm-size", "4095"}, 2},
      {{"--shm", "", "--shm-size", size}, 2},
      {{"extra", "--shm", region.name, "--shm-size", size}, 2},  // the options stand in even places
      {{"--shm-size", size, "--shm", region.name, "extra"},
       0},  // either order; a last lone argument is ignored
      {{"--shm", "Local\\tavrin-none-0", "--shm-size", size}, 1},
      {{"--shm", region.name, "--shm-size", std::to_string(region.size * 2)},
       1},  // longer than the region
  };
  for (const auto& c : cases) {
    auto child = tavrin::platform::ChildProcess::spawn(engine_path(), c.args);
    ASSERT_TRUE(child);
    child->close_stdin();
    EXPECT_EQ(child->wait_or_kill(20), c.code) << ::testing::PrintToString(c.args);
  }
}

TEST(Frames, EndsRefusalsAndShutdown) {
  // A length below 4 and an input that ends inside a frame end the engine quietly.
  for (std::uint32_t len : {0u, 3u}) {
    auto r = Raw::start();
    r.send(len, 1);
    EXPECT_EQ(r.reply().first, -1);
    EXPECT_EQ(r.child.wait_or_kill(10), 0);
  }
  {
    auto r = Raw::start();
    r.send(100, 2, {1, 2, 3});
    r.child.close_stdin();
    EXPECT_EQ(r.reply().first, -1);
    EXPECT_EQ(r.child.wait_or_kill(10), 0);
  }
  // Unknown kinds, a huge announced length and bad payloads are answered, and the engine serves on.
  auto r = Raw::start();
  r.send(4, 26);
  EXPECT_EQ(r.reply(), std::make_pair(1, std::string("unknown request 26")));
  r.send(4, 0);
  EXPECT_EQ(r.reply(), std::make_pair(1, std::string("unknown request 0")));
  {
    const std::uint32_t big =
        (64u << 20) + 5;  // one byte above the largest payload the engine takes
    r.send(big, 2, {}, false);
    std::uint16_t kind = 2, reserved = 0xBEEF;
    std::vector<std::uint8_t> kr(4);
    std::memcpy(kr.data(), &kind, 2);
    std::memcpy(kr.data() + 2, &reserved, 2);
    ASSERT_FALSE(r.child.write_all(kr.data(), 4));
    // The engine reads past the payload without keeping it; send it in pieces.
    std::vector<std::uint8_t> chunk(1 << 20, 0);
    std::uint64_t left = big - 4;
    while (left > 0) {
      const auto n = std::min<std::uint64_t>(left, chunk.size());
      ASSERT_FALSE(r.child.write_all(chunk.data(), n));
      left -= n;
    }
    auto [st, msg] = r.reply();
    EXPECT_EQ(st, 6);
    EXPECT_NE(msg.find("larger than the engine takes"), std::string::npos) << msg;
  }
  r.send(7, 4, {1, 0, 0});  // UnloadShard with 3 bytes
  EXPECT_EQ(r.reply(),
            std::make_pair(1, std::string("malformed request, or an unknown shard or sampler")));
  r.send(8, 4, {9, 0, 0, 0});  // an id never given out
  EXPECT_EQ(r.reply().first, 0);
  r.send(8, 15, {1, 2, 3, 4});  // Shutdown ignores its payload
  EXPECT_EQ(r.reply().first, 0);
  EXPECT_EQ(r.child.wait_or_kill(10), 0);
}

TEST(Engine, HelloInspectAndLoadRefusals) {
  auto h = start();
  EXPECT_EQ(h.abi(), 12u);
  EXPECT_EQ(h.version(), "0.1.0");
  auto info = inspect_model(h, Models::get().llama());
  ASSERT_TRUE(info) << display(info.error());
  EXPECT_EQ(info->architecture, "llama");
  EXPECT_EQ(info->n_layer, kLayers);
  EXPECT_EQ(info->embedding_length, 64u);
  EXPECT_GT(info->vocab_size, 1000u);
  EXPECT_EQ(info->total_bytes, fs::file_size(Models::get().llama()));
  EXPECT_TRUE(info->window_capable);

  const auto dir = Models::get().dir();
  {
    std::ofstream(dir / "junk.gguf") << "not a model";
    // A header whose block count would stop the library outright.
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_u32(g, "llama.block_count", 0);
    gguf_set_val_u32(g, "llama.embedding_length", 64);
    ASSERT_TRUE(gguf_write_to_file(g, (dir / "zero.gguf").c_str(), false));
    gguf_free(g);
  }
  struct Case {
    std::string path;
    std::string text;
  } bad[] = {
      {dir.string(), "engine: Io: model file not found: " + dir.string()},
      {(dir / "junk.gguf").string(),
       "engine: InvalidArgument: not a GGUF model: " + (dir / "junk.gguf").string()},
      {(dir / "zero.gguf").string(),
       "engine: InvalidArgument: the model's block count 0 is outside 1 to 512"},
  };
  for (const auto& c : bad) {
    auto r = inspect_model(h, c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), c.text);
  }

  struct Load {
    std::int32_t start, end, backend, max_tokens;
    std::string text;
  } loads[] = {
      {2, 2, 0, 16, "engine: InvalidArgument: the layer window is empty"},
      {0, 5, 0, 0, "engine: InvalidArgument: max_tokens must be positive"},
      {0, 6, 0, 16,
       "engine: InvalidArgument: the layer window ends after the output head (layer 4)"},
      {0, 5, 11, 16, "engine: InvalidArgument: unknown backend"},
      {0, 5, 4, 16,
       "engine: Unsupported: the requested backend is not available on this device or in this "
       "build"},
  };
  for (const auto& c : loads) {
    LoadOptions o;
    o.path = Models::get().llama();
    o.layer_start = c.start;
    o.layer_end = c.end;
    o.backend = c.backend;
    o.max_tokens = c.max_tokens;
    auto r = load_shard(h, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), c.text);
  }
  // Shards and samplers share one id counter; failed loads use none.
  auto a = load(h, 0, 5);
  auto sampler = new_sampler(h, {});
  auto b = load(h, 2, 5);
  ASSERT_TRUE(sampler);
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(*sampler, 2u);
  EXPECT_EQ(b.id, 3u);
  EXPECT_EQ(a.backend, 1);
  EXPECT_TRUE(a.cache_can_be_cut);
  EXPECT_TRUE(shutdown(std::move(h)));
}

TEST(Engine, TokensSamplersTemplatesAndEmbeddings) {
  auto h = start();
  auto s = load(h, 0, 5);
  auto ids = tokenize(h, s.id, "Hello world", true);
  ASSERT_TRUE(ids) << display(ids.error());
  ASSERT_GE(ids->size(), 2u);
  std::string text;
  for (std::size_t i = 1; i < ids->size(); ++i) {
    auto p = token_piece(h, s.id, (*ids)[i]);
    ASSERT_TRUE(p);
    text.append(p->bytes.begin(), p->bytes.end());
  }
  EXPECT_EQ(text, " Hello world");
  for (std::int32_t bad : {-1, static_cast<std::int32_t>(s.info.vocab_size)}) {
    auto p = token_piece(h, s.id, bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().status, EngineStatus::InvalidArgument);
  }

  // Greedy picks the largest logit whatever the other settings; equal seeds pick equal tokens.
  std::vector<float> logits(s.info.vocab_size, 0.0f);
  logits[42] = 5.0f;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(logits.data()),
                                      logits.size() * 4);
  auto greedy =
      new_sampler(h, {.seed = 9, .temperature = 0, .top_k = 1, .top_p = 0.1f, .min_p = 0.5f});
  ASSERT_TRUE(greedy);
  EXPECT_EQ(*sample_logits(h, *greedy, s.info.vocab_size, bytes), 42);
  for (auto& l : logits) l = 1.0f;
  auto s1 = *new_sampler(h, {.seed = 5, .temperature = 1.0f});
  auto s2 = *new_sampler(h, {.seed = 5, .temperature = 1.0f});
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(*sample_logits(h, s1, s.info.vocab_size, bytes),
              *sample_logits(h, s2, s.info.vocab_size, bytes));
  // Several rows in one request: each row with its own sampler, in order, as one request a row.
  std::vector<float> two(2 * logits.size(), 0.0f);
  two[7] = 3.0f;
  two[logits.size() + 99] = 3.0f;
  std::span<const std::uint8_t> first(reinterpret_cast<const std::uint8_t*>(two.data()),
                                      logits.size() * 4);
  std::span<const std::uint8_t> second(
      reinterpret_cast<const std::uint8_t*>(two.data() + logits.size()), logits.size() * 4);
  const std::vector<SampleRow> rows{{*greedy, first}, {*greedy, second}, {*greedy, first}};
  auto together = sample_rows(h, s.info.vocab_size, rows);
  ASSERT_EQ(together.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(together[i]) << display(together[i].error());
    EXPECT_EQ(*together[i], i == 1 ? 99 : 7);
  }
  const std::vector<SampleRow> alike{{s1, bytes}, {s1, bytes}};
  auto drawn = sample_rows(h, s.info.vocab_size, alike);
  ASSERT_TRUE(drawn[0] && drawn[1]);
  EXPECT_EQ(*drawn[0], *sample_logits(h, s2, s.info.vocab_size, bytes));
  EXPECT_EQ(*drawn[1], *sample_logits(h, s2, s.info.vocab_size, bytes));
  // A sampler it does not know fails its own row only.
  const std::vector<SampleRow> one_bad{
      {*greedy, first}, {*greedy + 1000, second}, {*greedy, second}};
  auto mixed = sample_rows(h, s.info.vocab_size, one_bad);
  ASSERT_TRUE(mixed[0] && !mixed[1] && mixed[2]);
  EXPECT_EQ(*mixed[0], 7);
  EXPECT_EQ(*mixed[2], 99);
  // A sampler it does not know refuses the whole request before any row is sampled.
  auto unknown = call_engine(
      h, 25, std::vector<std::uint8_t>{4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 77, 0, 0, 0});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, EngineStatus::InvalidArgument);

  EXPECT_TRUE(free_sampler(h, s1));
  auto gone = sample(h, s1, 4);
  ASSERT_FALSE(gone);
  EXPECT_EQ(display(gone.error()),
            "engine: InvalidArgument: malformed request, or an unknown shard or sampler");
  auto too_big = call_engine(
      h, 13, std::vector<std::uint8_t>{2, 0, 0, 0, 0x01, 0x00, 0x08, 0x00});  // 4n = H + 4
  ASSERT_FALSE(too_big);

  // Chat template, also past the first 4096-byte buffer.
  std::vector<ChatMessage> chat{{"user", "hi"}};
  auto prompt = chat_template(h, s.id, chat);
  ASSERT_TRUE(prompt && *prompt);
  EXPECT_EQ(**prompt, "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
  chat[0].content.assign(5000, 'x');
  prompt = chat_template(h, s.id, chat);
  ASSERT_TRUE(prompt && *prompt);
  EXPECT_GT((*prompt)->size(), 5000u);

  auto e = embed(h, s.id, "Hello world");
  ASSERT_TRUE(e) << display(e.error());
  EXPECT_EQ(e->size(), 64u);
  auto part = load(h, 0, 2);
  auto pe = embed(h, part.id, "Hello");
  ASSERT_FALSE(pe);
  EXPECT_EQ(display(pe.error()), "engine: InvalidArgument: an embedding is the whole model's");

  auto devices = list_devices(h);
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  auto probe = probe_gpu(h, 0, std::chrono::milliseconds(10));
  ASSERT_FALSE(probe);
  EXPECT_EQ(display(probe.error()), "engine: InvalidArgument: there is no GPU 0");
}

TEST(Engine, RunsSlotsAndCaches) {
  auto h = start(8 << 20);
  auto whole = load(h, 0, 5, 64);
  auto middle = load(h, 0, 2, 64);
  auto tail = load(h, 2, 5, 64);
  std::vector<std::int32_t> prompt = *tokenize(h, whole.id, "The quick brown fox", true);
  const auto n = static_cast<std::uint32_t>(prompt.size());

  auto out = run(h, whole, {.input = std::span<const std::int32_t>(prompt), .request_id = 1});
  ASSERT_TRUE(out) << display(out.error());
  EXPECT_EQ(out->rows, 1u);
  EXPECT_EQ(out->width, whole.info.vocab_size);
  std::vector<float> ref(reinterpret_cast<const float*>(out->data),
                         reinterpret_cast<const float*>(out->data) + out->width);

  auto all =
      run(h, whole,
          {.input = std::span<const std::int32_t>(prompt), .request_id = 2, .all_outputs = true});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->rows, n);

  // Any number of compute threads gives the same answer (each number its own pool of threads).
  for (std::int32_t t : {3, 2, 1}) {
    ASSERT_TRUE(set_threads(h, whole.id, t));
    const auto id = static_cast<std::uint64_t>(30 + t);
    auto again = run(h, whole, {.input = std::span<const std::int32_t>(prompt), .request_id = id});
    ASSERT_TRUE(again) << t;
    const float* g = reinterpret_cast<const float*>(again->data);
    for (std::size_t i = 0; i < ref.size(); i += 13)
      EXPECT_NEAR(g[i], ref[i], 1e-4) << t << " threads, logit " << i;
    ASSERT_TRUE(drop_request(h, whole.id, id));
  }

  // The middle window gives every token's hidden state; the tail takes them (f32) and agrees.
  auto hid =
      run(h, middle,
          {.input = std::span<const std::int32_t>(prompt), .request_id = 1, .output = DType::F32});
  ASSERT_TRUE(hid);
  EXPECT_EQ(hid->rows, n);
  EXPECT_EQ(hid->width, 64u);
  std::vector<std::uint8_t> hidden(hid->data, hid->data + hid->bytes);
  auto logits = run(h, tail, {.input = HiddenInput{DType::F32, n, hidden}, .request_id = 1});
  ASSERT_TRUE(logits);
  const float* l = reinterpret_cast<const float*>(logits->data);
  double diff = 0;
  for (std::size_t i = 0; i < ref.size(); ++i)
    diff = std::max(diff, double(std::abs(l[i] - ref[i])));
  EXPECT_LT(diff, 1e-3);

  // The windows of an engine run on one pool of threads: unloading one leaves the others running on
  // it, and a window loaded once all were unloaded gets a pool again.
  {
    auto h2 = start(8 << 20);
    auto first = load(h2, 0, 2, 64);
    auto second = load(h2, 2, 5, 64);
    ASSERT_TRUE(set_threads(h2, second.id, 2));
    ASSERT_TRUE(run(
        h2, first,
        {.input = std::span<const std::int32_t>(prompt), .request_id = 1, .output = DType::F32}));
    ASSERT_TRUE(unload_shard(h2, first.id));
    auto after = run(h2, second, {.input = HiddenInput{DType::F32, n, hidden}, .request_id = 1});
    ASSERT_TRUE(after) << display(after.error());
    const float* a = reinterpret_cast<const float*>(after->data);
    for (std::size_t i = 0; i < ref.size(); i += 13) EXPECT_NEAR(a[i], l[i], 1e-4) << "logit " << i;
    ASSERT_TRUE(unload_shard(h2, second.id));
    auto again = load(h2, 0, 5, 64);
    auto fresh = run(h2, again, {.input = std::span<const std::int32_t>(prompt), .request_id = 1});
    ASSERT_TRUE(fresh) << display(fresh.error());
    const float* f = reinterpret_cast<const float*>(fresh->data);
    for (std::size_t i = 0; i < ref.size(); i += 13)
      EXPECT_NEAR(f[i], ref[i], 1e-4) << "logit " << i;
  }

  // Refusals of the dispatcher and of the run.
  auto toks = call_engine(h, 5, std::vector<std::uint8_t>(24, 0));
  ASSERT_FALSE(toks);
  EXPECT_EQ(display(toks.error()),
            "engine: InvalidArgument: malformed run request or unknown shard");
  std::vector<std::int32_t> many(65, 1);
  auto over = run(h, whole, {.input = std::span<const std::int32_t>(many), .request_id = 3});
  ASSERT_FALSE(over);
  EXPECT_EQ(display(over.error()),
            "engine: InvalidArgument: token_count must be between 1 and max_tokens");
  std::vector<std::int32_t> one{1};
  std::vector<EngineStep> dup{{.input = std::span<const std::int32_t>(one), .request_id = 7},
                              {.input = std::span<const std::int32_t>(one), .request_id = 8},
                              {.input = std::span<const std::int32_t>(one), .request_id = 7}};
  auto d = run_many(h, whole, dup);
  ASSERT_FALSE(d);
  EXPECT_EQ(display(d.error()), "engine: InvalidArgument: a request appears twice in one run");

  // Several requests in one run give each its own row, equal to running them alone.
  std::vector<std::int32_t> a{prompt[0], prompt[1]}, b{prompt[0], prompt[2], prompt[3]};
  std::vector<EngineStep> two{{.input = std::span<const std::int32_t>(a), .request_id = 20},
                              {.input = std::span<const std::int32_t>(b), .request_id = 21}};
  auto both = run_many(h, whole, two);
  ASSERT_TRUE(both) << display(both.error());
  EXPECT_EQ(both->rows, 2u);
  std::vector<float> second(reinterpret_cast<const float*>(both->data) + whole.info.vocab_size,
                            reinterpret_cast<const float*>(both->data) + 2 * whole.info.vocab_size);
  auto alone = run(h, whole, {.input = std::span<const std::int32_t>(b), .request_id = 22});
  ASSERT_TRUE(alone);
  const float* al = reinterpret_cast<const float*>(alone->data);
  for (std::size_t i = 0; i < second.size(); i += 97) EXPECT_NEAR(second[i], al[i], 1e-3);

  // Slots: the freed slot is taken next; the 65th request is refused until one is dropped.
  for (std::uint64_t r = 100; r < 100 + 64; ++r) (void)drop_request(h, whole.id, r);
  for (std::uint64_t r : {1, 2, 20, 21, 22}) ASSERT_TRUE(drop_request(h, whole.id, r));
  ASSERT_TRUE(drop_request(h, whole.id, 1));  // twice is fine
  for (std::uint64_t r = 100; r < 164; ++r)
    ASSERT_TRUE(run(h, whole, {.input = std::span<const std::int32_t>(one), .request_id = r})) << r;
  auto full = run(h, whole, {.input = std::span<const std::int32_t>(one), .request_id = 999});
  ASSERT_FALSE(full);
  EXPECT_EQ(display(full.error()), "engine: Capacity: all request slots of the shard are in use");
  for (std::uint64_t r = 100; r < 164; ++r) ASSERT_TRUE(drop_request(h, whole.id, r));

  // Save, restore into the same window, fork; a cache of another window is refused.
  ASSERT_TRUE(run(h, whole, {.input = std::span<const std::int32_t>(prompt), .request_id = 1}));
  auto size = state_size(h, whole.id, 1);
  auto saved = save_request(h, whole.id, 1);
  ASSERT_TRUE(size && saved);
  EXPECT_EQ(*size, saved->size());
  ASSERT_TRUE(restore_request(h, whole.id, 50, *saved));
  ASSERT_TRUE(restore_request(h, whole.id, 50, *saved));  // again: the same slot, the second state
  std::vector<std::int32_t> next{prompt.back()};
  auto r1 = run(
      h, whole,
      {.input = std::span<const std::int32_t>(next), .request_id = 1, .position = std::int32_t(n)});
  std::vector<float> c1(reinterpret_cast<const float*>(r1->data),
                        reinterpret_cast<const float*>(r1->data) + r1->width);
  auto r50 = run(h, whole,
                 {.input = std::span<const std::int32_t>(next),
                  .request_id = 50,
                  .position = std::int32_t(n)});
  ASSERT_TRUE(r50);
  EXPECT_EQ(0, std::memcmp(c1.data(), r50->data, c1.size() * 4));
  ASSERT_TRUE(fork_request(h, whole.id, 50, 51, std::int32_t(n)));
  auto r51 = run(h, whole,
                 {.input = std::span<const std::int32_t>(next),
                  .request_id = 51,
                  .position = std::int32_t(n)});
  ASSERT_TRUE(r51);
  EXPECT_EQ(0, std::memcmp(c1.data(), r51->data, c1.size() * 4));
  auto same = fork_request(h, whole.id, 51, 51, 0);
  ASSERT_FALSE(same);
  EXPECT_EQ(display(same.error()), "engine: InvalidArgument: the new request is known already");
  auto trunc = truncate_request(h, whole.id, 777, 0);
  ASSERT_FALSE(trunc);
  EXPECT_EQ(display(trunc.error()), "engine: InvalidArgument: unknown request");

  auto wrong = restore_request(h, tail.id, 1, *saved);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().status, EngineStatus::Backend) << display(wrong.error());
  auto mid_saved = save_request(h, middle.id, 1);
  ASSERT_TRUE(mid_saved);
  auto wrong2 = restore_request(h, tail.id, 2, *mid_saved);
  ASSERT_FALSE(wrong2);
  EXPECT_EQ(wrong2.error().status, EngineStatus::Backend);
  EXPECT_TRUE(set_threads(h, whole.id, 0));
  auto reads = prefetch(h, whole.id);
  ASSERT_TRUE(reads);
  EXPECT_FALSE(*reads);  // the small model is held in memory whole
  EXPECT_TRUE(unload_shard(h, tail.id));
  EXPECT_TRUE(shutdown(std::move(h)));
}

// Conversations in caches of their own answer as they do in one shared cache: steps of groups
// whose slots are not side by side (the engine gathers them, trading places with others when no
// slot is free), steps of everyone at once, a fork copied whole and cut, and the limits.
TEST(Engine, CachesOfTheirOwnAnswerAsOneSharedCache) {
  auto h = start(8 << 20);
  auto shared = load(h, 0, kLayers + 1, 256);
  LoadOptions o;
  o.path = Models::get().llama();
  o.layer_start = 0;
  o.layer_end = kLayers + 1;
  o.max_tokens = 256;
  o.conversations = 4;
  auto own = load_shard(h, o);
  ASSERT_TRUE(own) << display(own.error());
  ASSERT_TRUE(set_threads(h, own->id, 1));
  const std::uint32_t vocab = shared.info.vocab_size;
  // The two layouts sum attention in another order: the logits agree to rounding, far below what a
  // lost or misplaced cell moves them.
  constexpr double kNear = 1e-2;

  const std::vector<std::string> texts{"The quick brown fox", "Hello there", "One two three four",
                                       "A"};
  std::vector<std::vector<std::int32_t>> said;
  std::vector<std::int32_t> next;  // each conversation's next token, from the shared cache
  // The greedy token of a row of logits, and the largest difference between two rows.
  const auto top = [&](const float* row) {
    return static_cast<std::int32_t>(std::max_element(row, row + vocab) - row);
  };
  const auto differ = [&](const float* a, const float* b) {
    double d = 0;
    for (std::uint32_t i = 0; i < vocab; ++i) d = std::max(d, double(std::abs(a[i] - b[i])));
    return d;
  };
  for (std::size_t c = 0; c < texts.size(); ++c) {
    said.push_back(*tokenize(h, shared.id, texts[c], true));
    const auto id = static_cast<std::uint64_t>(c + 1);
    auto a = run(h, shared, {.input = std::span<const std::int32_t>(said[c]), .request_id = id});
    ASSERT_TRUE(a) << display(a.error());
    std::vector<float> ref(reinterpret_cast<const float*>(a->data),
                           reinterpret_cast<const float*>(a->data) + vocab);
    auto b = run(h, *own, {.input = std::span<const std::int32_t>(said[c]), .request_id = id});
    ASSERT_TRUE(b) << display(b.error());
    EXPECT_LT(differ(ref.data(), reinterpret_cast<const float*>(b->data)), kNear) << texts[c];
    next.push_back(top(ref.data()));
  }
  // Groups as a ring's head forms them: every other conversation, in either order, then all.
  const std::vector<std::vector<std::size_t>> rounds{{0, 2},       {3, 1}, {2, 0},   {1, 3},
                                                     {0, 1, 2, 3}, {2, 0}, {3, 1, 0}};
  for (const auto& group : rounds) {
    std::vector<std::vector<std::int32_t>> inputs;
    std::vector<EngineStep> steps;
    for (auto c : group) inputs.push_back({next[c]});
    for (std::size_t k = 0; k < group.size(); ++k)
      steps.push_back({.input = std::span<const std::int32_t>(inputs[k]),
                       .request_id = group[k] + 1,
                       .position = static_cast<std::int32_t>(said[group[k]].size())});
    auto a = run_many(h, shared, steps);
    ASSERT_TRUE(a) << display(a.error());
    std::vector<float> ref(reinterpret_cast<const float*>(a->data),
                           reinterpret_cast<const float*>(a->data) + group.size() * vocab);
    auto b = run_many(h, *own, steps);
    ASSERT_TRUE(b) << display(b.error());
    ASSERT_EQ(b->rows, group.size());
    for (std::size_t k = 0; k < group.size(); ++k) {
      const float* row = ref.data() + k * vocab;
      EXPECT_LT(differ(row, reinterpret_cast<const float*>(b->data) + k * vocab), kNear)
          << "conversation " << group[k] << " after " << said[group[k]].size() << " tokens";
      said[group[k]].push_back(next[group[k]]);
      next[group[k]] = top(row);
    }
  }

  // Every slot is taken: a fifth conversation is refused until one goes.
  std::vector<std::int32_t> one{1};
  auto full = run(h, *own, {.input = std::span<const std::int32_t>(one), .request_id = 9});
  ASSERT_FALSE(full);
  EXPECT_EQ(display(full.error()), "engine: Capacity: all request slots of the shard are in use");
  ASSERT_TRUE(drop_request(h, own->id, 4));
  ASSERT_TRUE(drop_request(h, shared.id, 4));

  // A fork takes the first tokens of the conversation's cache: the next step after them answers as
  // the shared cache's fork does.
  const auto cut = static_cast<std::int32_t>(said[0].size() - 2);
  ASSERT_TRUE(fork_request(h, shared.id, 1, 9, cut));
  ASSERT_TRUE(fork_request(h, own->id, 1, 9, cut));
  std::vector<std::int32_t> again{said[0][static_cast<std::size_t>(cut)]};
  auto a = run(h, shared,
               {.input = std::span<const std::int32_t>(again), .request_id = 9, .position = cut});
  ASSERT_TRUE(a);
  std::vector<float> ref(reinterpret_cast<const float*>(a->data),
                         reinterpret_cast<const float*>(a->data) + vocab);
  auto b = run(h, *own,
               {.input = std::span<const std::int32_t>(again), .request_id = 9, .position = cut});
  ASSERT_TRUE(b) << display(b.error());
  EXPECT_LT(differ(ref.data(), reinterpret_cast<const float*>(b->data)), kNear);
  // The source goes on from where it was, untouched by its fork's cut.
  std::vector<std::int32_t> last{next[0]};
  auto s1 = run(h, shared,
                {.input = std::span<const std::int32_t>(last),
                 .request_id = 1,
                 .position = static_cast<std::int32_t>(said[0].size())});
  ASSERT_TRUE(s1);
  std::vector<float> ref1(reinterpret_cast<const float*>(s1->data),
                          reinterpret_cast<const float*>(s1->data) + vocab);
  auto o1 = run(h, *own,
                {.input = std::span<const std::int32_t>(last),
                 .request_id = 1,
                 .position = static_cast<std::int32_t>(said[0].size())});
  ASSERT_TRUE(o1);
  EXPECT_LT(differ(ref1.data(), reinterpret_cast<const float*>(o1->data)), kNear);
  ASSERT_TRUE(drop_request(h, own->id, 9));

  // A conversation holds its share of max_tokens (rounded up to 256) and no more; the count has the
  // library's bound and max_tokens must leave each a token.
  std::vector<std::int32_t> long_prompt(250, said[0][1]);
  auto room = run(h, *own, {.input = std::span<const std::int32_t>(long_prompt), .request_id = 4});
  EXPECT_TRUE(room) << display(room.error());
  std::vector<std::int32_t> more(8, said[0][1]);
  auto over = run(h, *own,
                  {.input = std::span<const std::int32_t>(more), .request_id = 4, .position = 250});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status, EngineStatus::Capacity) << display(over.error());
  o.conversations = 257;
  auto refused = load_shard(h, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()),
            "engine: InvalidArgument: a shard holds at most 256 conversations with caches of "
            "their own");
  o.conversations = 200;
  o.max_tokens = 100;
  auto tight = load_shard(h, o);
  ASSERT_FALSE(tight);
  EXPECT_EQ(display(tight.error()),
            "engine: InvalidArgument: max_tokens leaves no room for each of the conversations");
  EXPECT_TRUE(shutdown(std::move(h)));
}

// The engine holds none of the node's handles: not its sockets (which asio opens inheritable), nor
// its files, though the node held them open when it started the engine.
TEST(Engine, HoldsNoHandleOfItsNode) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int datagrams = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_GE(datagrams, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const fs::path store = Models::get().dir() / "store.mdb";
  std::ofstream(store) << "records";
  const int file = ::open(store.c_str(), O_RDWR);
  ASSERT_GE(file, 0);

  auto h = start();
  auto s = load(h, 0, 5);
  ASSERT_TRUE(tokenize(h, s.id, "Hello", true));
  std::vector<std::string> held;
  for (const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(h.process().pid()) + "/fd")) {
    std::error_code ec;
    held.push_back(fs::read_symlink(e.path(), ec).string());
  }
  EXPECT_FALSE(held.empty());
  for (const auto& target : held) {
    EXPECT_NE(target.rfind("socket:", 0), 0u) << target;
    EXPECT_NE(target, store.string());
  }
  EXPECT_TRUE(shutdown(std::move(h)));
  for (int fd : {listener, datagrams, file}) ::close(fd);
}

namespace {

// The processors this process may run on, in the system's numbering.
std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

void pin_this_thread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
}

// Threads that keep the given processors busy while switched on, one a processor listed. The time
// they take is the rest of the computer's work to the engine's reading of the free processors. At
// idle priority (the default) they run only when nothing else wants those processors, so they
// never slow the engine down; at normal priority they are an owner's work that comes first.
class Spinners {
 public:
  explicit Spinners(const std::vector<int>& cpus, int policy = SCHED_IDLE) {
    for (int c : cpus)
      threads_.emplace_back([this, c, policy] {
        pin_this_thread({c});
        sched_param p{};
        pthread_setschedparam(pthread_self(), policy, &p);
        while (!stop_) {
          if (on_) {
            for (volatile int i = 0; i < 100000; i = i + 1) {}
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      });
  }
  ~Spinners() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  void set(bool on) { on_ = on; }

 private:
  std::atomic<bool> on_{false}, stop_{false};
  std::vector<std::thread> threads_;
};

// Kills the engine when no step has been answered for half a minute, so that a test fails instead
// of waiting for ever on an engine that hung.
class Watchdog {
 public:
  explicit Watchdog(pid_t engine)
      : thread_([this, engine] {
          std::unique_lock lock(mutex_);
          while (!done_) {
            if (!cv_.wait_for(lock, std::chrono::seconds(30),
                              [this] { return done_ || answered_; })) {
              stalled_ = true;
              ::kill(engine, SIGKILL);
              return;
            }
            answered_ = false;
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void answered() {
    std::lock_guard lock(mutex_);
    answered_ = true;
    cv_.notify_all();
  }
  bool stalled() {
    std::lock_guard lock(mutex_);
    return stalled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false, answered_ = false, stalled_ = false;
  std::thread thread_;
};

// Sets an environment variable for the programs started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

// The processors the computer's other work leaves free come and go between the steps of two windows
// run in turn (as the head of a ring runs them), so the engine keeps changing how many threads it
// computes on. Every step is answered, and the answers stay the same.
TEST(Engine, FreeProcessorsChangingBetweenSteps) {
  // The engine may run on a few processors only, as the test's thread that starts it; on a shared
  // machine other work keeps some of them busy too.
  const auto all = usable_cpus();
  ASSERT_FALSE(all.empty());
  const std::vector<int> cpus(all.begin(),
                              all.begin() + std::min<std::ptrdiff_t>(std::ssize(all), 8));
  // The checking build's allocator keeps freed memory as it was for a while, so that the inference
  // library (which it does not check) could go on using a freed pool of threads unseen: the engine
  // overwrites what it frees, and such a use then stops it as it stops a release build.
  const char* const fill = "max_free_fill_size=4096:free_fill_byte=0";
  const char* const asan = std::getenv("ASAN_OPTIONS");
  std::optional<ScopedEnv> options;
  options.emplace("ASAN_OPTIONS",
                  asan && *asan ? std::string(asan) + ":" + fill : std::string(fill));
  pin_this_thread(cpus);
  auto h = start(8 << 20);
  pin_this_thread(all);
  options.reset();
  auto first = load(h, 0, 2, 64);
  auto second = load(h, 2, 5, 64);
  // As many threads as those processors, so that what it runs on follows the free ones.
  const auto threads = static_cast<std::int32_t>(std::max<std::size_t>(cpus.size(), 2));
  ASSERT_TRUE(set_threads(h, first.id, threads));
  ASSERT_TRUE(set_threads(h, second.id, threads));
  const std::vector<std::int32_t> prompt = *tokenize(h, first.id, "The quick brown fox", true);
  const auto n = static_cast<std::int32_t>(prompt.size());

  Watchdog watchdog(h.process().pid());
  // One step of a request through both windows; the logits, or none when the engine failed.
  auto step = [&](std::uint64_t request, std::span<const std::int32_t> tokens,
                  std::int32_t position) -> std::optional<std::vector<float>> {
    auto hid = run(h, first, {.input = tokens, .request_id = request, .position = position});
    if (!hid) {
      ADD_FAILURE() << display(hid.error())
                    << (watchdog.stalled() ? ": the engine stopped answering" : "");
      return std::nullopt;
    }
    std::vector<std::uint8_t> hidden(hid->data, hid->data + hid->bytes);
    auto out = run(h, second,
                   {.input = HiddenInput{DType::F32, hid->rows, hidden},
                    .request_id = request,
                    .position = position});
    if (!out) {
      ADD_FAILURE() << display(out.error())
                    << (watchdog.stalled() ? ": the engine stopped answering" : "");
      return std::nullopt;
    }
    watchdog.answered();
    const auto* f = reinterpret_cast<const float*>(out->data);
    return std::vector<float>(f, f + out->width);
  };
  const auto ref = step(1, prompt, 0);
  ASSERT_TRUE(ref);
  ASSERT_TRUE(drop_request(h, first.id, 1) && drop_request(h, second.id, 1));

  Spinners spinners(cpus);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> gap_ms(100, 300);
  bool busy = false;
  auto next_change = std::chrono::steady_clock::now();
  std::uint64_t request = 2;
  int changes = 0;
  // A few seconds of steps with the processors changing each tenth to third of a second; the engine
  // reads them at most every quarter second, so it sees dozens of changes.
  while (changes < 60) {
    auto logits = step(request, prompt, 0);
    ASSERT_TRUE(logits);
    for (std::size_t i = 0; i < ref->size(); i += 13)
      ASSERT_NEAR((*logits)[i], (*ref)[i], 1e-3) << "logit " << i;
    for (std::int32_t pos = n; pos < 64; ++pos) {
      const std::int32_t token = prompt[static_cast<std::size_t>(pos) % prompt.size()];
      ASSERT_TRUE(step(request, std::span<const std::int32_t>(&token, 1), pos));
      if (const auto now = std::chrono::steady_clock::now(); now >= next_change) {
        busy = !busy;
        spinners.set(busy);
        next_change = now + std::chrono::milliseconds(gap_ms(random));
        ++changes;
      }
    }
    ASSERT_TRUE(drop_request(h, first.id, request) && drop_request(h, second.id, request));
    ++request;
  }
  EXPECT_TRUE(shutdown(std::move(h)));
}

// An owner's work keeps every processor busy twice over, at normal priority, from before the engine
// starts. The engine's first steps, asked for on as many threads as there are processors, run on
// what the computer leaves free, and are answered well within the node's limit.
TEST(Engine, TheFirstStepsOnABusyComputerAreAnswered) {
  const auto cpus = usable_cpus();
  ASSERT_FALSE(cpus.empty());
  std::vector<int> twice = cpus;
  twice.insert(twice.end(), cpus.begin(), cpus.end());
  Spinners owner(twice, SCHED_OTHER);
  owner.set(true);
  auto h = start();
  auto shard = load(h, 0, kLayers + 1, 64);
  ASSERT_TRUE(set_threads(h, shard.id, static_cast<std::int32_t>(cpus.size())));
  const std::vector<std::int32_t> prompt = *tokenize(h, shard.id, "The quick brown fox", true);
  Watchdog watchdog(h.process().pid());
  auto step = [&](std::span<const std::int32_t> tokens, std::int32_t position) {
    auto out = run(h, shard, {.input = tokens, .request_id = 1, .position = position});
    if (!out) {
      ADD_FAILURE() << display(out.error())
                    << (watchdog.stalled() ? ": the engine stopped answering" : "");
      return false;
    }
    watchdog.answered();
    return true;
  };
  ASSERT_TRUE(step(prompt, 0));
  const auto n = static_cast<std::int32_t>(prompt.size());
  for (std::int32_t pos = n; pos < n + 4; ++pos)
    ASSERT_TRUE(step(std::span<const std::int32_t>(&prompt[0], 1), pos));
  owner.set(false);
  EXPECT_TRUE(shutdown(std::move(h)));
}
