// Run: tavrin-store-bench [--benchmark_filter=...]; TAVRIN_BENCH_MB sets the file size (1024 MiB);
// TAVRIN_BENCH_MODEL names the model of the window checks (else the fixture tool makes one).
#include <benchmark/benchmark.h>
// A benchmark reads its file with plain system calls, the way b3sum does, to compare like with
// like.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/common/byte_order.hpp"
#include "tavrin/store/blob_store.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/store/model_store.hpp"

namespace fs = std::filesystem;
using namespace tavrin::store;
using tavrin::LayerWindow;

namespace {

// A temporary directory holding one large file of pseudo-random bytes, both removed when the
// object is destroyed. The other benchmarks put their own stores and outputs in the same directory
// under separate names.
struct Scratch {
  fs::path dir;
  fs::path big;
  std::uint64_t size = 0;
  Scratch() {
    // mkdtemp writes the name it picks over the X's, so the template has to be a string that can
    // be modified.
    std::string tmpl = (fs::temp_directory_path() / "tavrin-store-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    const char* mb = std::getenv("TAVRIN_BENCH_MB");
    // The shift turns MiB into bytes: 1024 becomes 1073741824. Text that doesn't start with a
    // number parses as 0 and gives an empty file.
    size = (mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
    big = dir / "big.bin";
    std::ofstream f(big, std::ios::binary);
    // 131072 words of 8 bytes make blocks of 1 MiB, and since size is a whole number of MiB the
    // last block fits exactly.
    std::vector<std::uint64_t> block(1 << 17);
    // A xorshift generator must start from a value other than zero, since zero would only yield
    // zeros. The state carries over from block to block, and the fixed start gives the same file
    // on each run.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
      for (auto& v : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      f.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, size - done)));
    }
  }
  ~Scratch() {
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The file is written on the first call, so a benchmark that needs it must call this before its
// timed loop. Later calls share the same object, which lives until the program exits.
Scratch& scratch() {
  static Scratch s;
  return s;
}

// The baseline for hash_file_with_tree: the same reads in 8 MiB pieces, but with a plain hash.
void hash_file_plain(benchmark::State& state) {
  auto& s = scratch();
  std::vector<std::uint8_t> buf(8 << 20);
  for (auto _ : state) {
    int fd = ::open(s.big.c_str(), O_RDONLY);
    Blake3Hasher h;
    ssize_t n;
    // A read may return fewer bytes than the buffer holds, so only n bytes are hashed. Zero marks
    // the end of the file.
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
      h.update({buf.data(), static_cast<std::size_t>(n)});
    ::close(fd);
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}
BENCHMARK(hash_file_plain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loop matches hash_file_plain except for the writer, so the difference between the two is
// what the tree costs. Creating the writer and finishing it are timed too.
void hash_file_with_tree(benchmark::State& state) {
  auto& s = scratch();
  std::vector<std::uint8_t> buf(8 << 20);
  for (auto _ : state) {
    int fd = ::open(s.big.c_str(), O_RDONLY);
    auto w = TreeWriter::create(s.dir / "tree");
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
      (void)w->update({buf.data(), static_cast<std::size_t>(n)});
    ::close(fd);
    benchmark::DoNotOptimize(w->finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}
BENCHMARK(hash_file_with_tree)->Unit(benchmark::kMillisecond)->UseRealTime();

// b3sum on the same file: one thread (like the store's hashing) and its default of all cores.
void b3sum_file(benchmark::State& state) {
  auto& s = scratch();
  std::string cmd = "b3sum --no-names " + std::string(state.range(0) ? "--num-threads 1 " : "") +
                    s.big.string() + " > /dev/null";
  // The shell's own lookup gives a nonzero status when the program isn't found, and the benchmark
  // is then reported as skipped with an error.
  if (std::system("command -v b3sum > /dev/null") != 0) {
    state.SkipWithError("b3sum is not installed");
    return;
  }
  // The time includes starting a shell and the process, which weighs more the smaller the file is.
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}
BENCHMARK(b3sum_file)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("one_thread")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void import_file(benchmark::State& state) {
  auto& s = scratch();
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass imports into an empty store, so none finds the file already there from the pass
    // before. The previous store object has gone out of scope by now, and clearing and opening are
    // left out of the time.
    fs::remove_all(s.dir / "models");
    auto store = BlobStore::open(s.dir / "models", "blobs.db");
    state.ResumeTiming();
    benchmark::DoNotOptimize((*store)->import_file(s.big, nullptr));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}
BENCHMARK(import_file)->Unit(benchmark::kMillisecond)->UseRealTime();

// A model of 32 layers of 8 MiB each, exported as a window of half its layers.
void write_model(const fs::path& p) {
  auto u32 = tavrin::append_little_u32;
  auto u64 = tavrin::append_little_u64;
  // GGUF strings are a 64-bit length followed by the bytes, with no terminator.
  auto str = [&](std::vector<std::uint8_t>& b, const std::string& s) {
    u64(b, s.size());
    b.insert(b.end(), s.begin(), s.end());
  };
  constexpr std::uint32_t kLayers = 32;
  constexpr std::uint64_t kElems = 2 << 20;  // f32: 8 MiB
  // The header is the magic, version 3, the number of tensors and the number of metadata entries.
  // The 2 must match the key and value pairs written below; a new pair means raising it.
  std::vector<std::uint8_t> b{'G', 'G', 'U', 'F'};
  u32(b, 3);
  u64(b, kLayers);
  u64(b, 2);
  str(b, "general.architecture");
  // In GGUF, value type 8 is a string and type 4, used for the block count, is a 32-bit unsigned
  // integer.
  u32(b, 8);
  str(b, "llama");
  str(b, "llama.block_count");
  u32(b, 4);
  u32(b, kLayers);
  for (std::uint32_t l = 0; l < kLayers; ++l) {
    str(b, "blk." + std::to_string(l) + ".ffn.weight");
    u32(b, 1);
    u64(b, kElems);
    u32(b, 0);
    // Offsets count from the start of the tensor data, not of the file: layer 1 is at 8388608.
    // Each layer's size is a multiple of 32, so the layers follow one another without gaps, and
    // only the header needs padding to that alignment.
    u64(b, l * kElems * 4);
  }
  while (b.size() % 32) b.push_back(0);
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  std::vector<char> layer(kElems * 4, 7);
  for (std::uint32_t l = 0; l < kLayers; ++l)
    f.write(layer.data(), static_cast<std::streamsize>(layer.size()));
}

void export_window(benchmark::State& state) {
  auto& s = scratch();
  fs::path dir = s.dir / "export";
  // The library may call this function several times, for each argument and while it settles the
  // iteration count, so the directory is rebuilt from nothing each time.
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_model(dir / "m.gguf");
  auto store = open_model_store_in(dir / "models");
  auto model = import_model_file(*store, dir / "m.gguf", nullptr);
  bool compact = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Output of the pass before is removed outside the timing, so each export starts without
    // either file.
    fs::remove(dir / "w.gguf");
    fs::remove(dir / "w.ranges");
    state.ResumeTiming();
    auto r = compact ? write_window_file(*store, *model, {{0, 16}}, dir / "w.gguf")
                     : export_window_ranges(*store, *model, {{0, 16}}, dir / "w.gguf");
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  // Multiplication binds tighter than the shift, so this is 128 << 20, or 134217728 bytes: the 16
  // exported layers without the header.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (16ull * 8 << 20)));
  close_model_store(*store);
}
BENCHMARK(export_window)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("compact")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The check before an engine loads a window, on a model of 1.1 billion parameters (22 layers of
// 2048, q8_0: about 1.2 GB) that the fixture tool makes, or the model TAVRIN_BENCH_MODEL names:
// the whole model and the middle third of its layers in the model's own file, beside plain BLAKE3
// of the same file in one thread. The file is in the page cache: a cold disk reads slower still.
struct CheckedModel {
  fs::path file;
  std::optional<ModelStore> store;
  std::optional<WindowedModel> model;
  // Empty means that store and model are both set. The benchmarks test it before they dereference
  // either.
  std::string error;
  CheckedModel() {
    if (const char* named = std::getenv("TAVRIN_BENCH_MODEL")) {
      file = named;
    } else {
#ifdef TAVRIN_FIXTURE_TOOL
      file = scratch().dir / "1b.gguf";
      const std::string cmd =
          std::string(TAVRIN_FIXTURE_TOOL) + " " + file.string() +
          " --layers 22 --embd 2048 --ff 5632 --heads 32 --kv-heads 4 --type q8_0 > /dev/null";
      if (std::system(cmd.c_str()) != 0) error = "the fixture tool failed: " + cmd;
#else
      error = "no model: set TAVRIN_BENCH_MODEL (this build has no fixture tool)";
#endif
    }
    if (!error.empty()) return;
    // Calling scratch() here completes that object before this one, so at exit this one is
    // destroyed first and the store goes before its directory is deleted.
    auto s = open_model_store_in(scratch().dir / "checked-models");
    if (!s) {
      error = s.error().message;
      return;
    }
    // The store moves into its member before the import, which works on that member. Being
    // declared before model, it also outlives it.
    store = std::move(*s);
    auto m = import_model_file(*store, file, nullptr);
    if (!m)
      error = m.error().message;
    else
      model = std::move(*m);
  }
};

// The model is made and imported once, on the first call, and shared by both window benchmarks. A
// failure is kept as well, so each of them reports it and skips.
CheckedModel& checked_model() {
  static CheckedModel m;
  return m;
}

void window_check_reference(benchmark::State& state) {
  auto& m = checked_model();
  if (!m.error.empty()) {
    state.SkipWithError(m.error.c_str());
    return;
  }
  std::vector<std::uint8_t> buf(8 << 20);
  for (auto _ : state) {
    int fd = ::open(m.file.c_str(), O_RDONLY);
    Blake3Hasher h;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
      h.update({buf.data(), static_cast<std::size_t>(n)});
    ::close(fd);
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.model->file_length()));
}
BENCHMARK(window_check_reference)->Unit(benchmark::kMillisecond)->UseRealTime();

void window_check(benchmark::State& state) {
  auto& m = checked_model();
  if (!m.error.empty()) {
    state.SkipWithError(m.error.c_str());
    return;
  }
  const std::uint32_t layers = m.model->layer_count();
  // A window's end is exclusive. With 22 layers the middle third is {7, 14}, layers 7 to 13, as
  // the divisions round down; the whole model is {0, 23}, its end one past the layer count.
  const std::vector<LayerWindow> windows{state.range(0) ? LayerWindow{layers / 3, 2 * layers / 3}
                                                        : LayerWindow{0, layers + 1}};
  // Only the bytes in the window's ranges are counted, so the rate for the middle third compares
  // directly with that for the whole file.
  std::uint64_t bytes = 0;
  for (const auto& r : window_file_ranges(*m.model, windows).value()) bytes += r.size();
  for (auto _ : state) {
    // The check passes only when the call succeeds and its list of bad ranges is empty; either
    // failure marks the benchmark as failed.
    auto bad = verify_window_ranges(*m.store, *m.model, windows, m.file);
    if (!bad || !bad->empty())
      state.SkipWithError(bad ? "bad bytes in a sound file" : bad.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["window_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(window_check)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("middle_third")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
