#include <gtest/gtest.h>

// The tests look at what the system shows of the files and processes: holes, mappings, inodes,
// and a second process that wants the same store.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fstream>
#include <thread>

#include "tavrin/common/files.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/store/model_store.hpp"
#include "test_util.hpp"

namespace tavrin::store {
namespace {
using namespace testing;

struct StoreFixture : ::testing::Test {
  TempFolder dir;
  ModelStore store;
  void SetUp() override {
    auto s = open_model_store_in(dir / "models");
    ASSERT_TRUE(s) << s.error().message;
    store = std::move(*s);
  }
  void TearDown() override { close_model_store(store); }

  fs::path write_model(const std::string& file, const TestModelSpec& spec, std::uint32_t seed = 7) {
    auto p = dir / file;
    write_bytes(p, make_gguf(spec, seed));
    return p;
  }
  WindowedModel import(const fs::path& p) {
    auto m = import_model_file(store, p, nullptr);
    EXPECT_TRUE(m) << m.error().message;
    return *m;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto tags = list_model_tags(store);
    for (auto& t : *tags) out.push_back(t.name);
    return out;
  }
};

TEST_F(StoreFixture, ASecondHolderIsRefusedAndTagsSurviveAReopen) {
  auto again = open_model_store_in(dir / "models");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "the service holds the model store: stop tavrin-node serve first");
  EXPECT_TRUE(again.error().is(ErrorKind::Unavailable));
  // The same refusal from another process, which cannot share the lock either.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto other = open_model_store_in(dir / "models");
    ::_exit(!other && other.error().message == kStoreHeld &&
                    other.error().is(ErrorKind::Unavailable)
                ? 0
                : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Hash a, b;
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  ASSERT_TRUE(store.store->set_tag("model/b", b));
  ASSERT_TRUE(store.store->set_tag("model/a", a));
  ASSERT_TRUE(store.store->set_tag("other", a));
  close_model_store(store);
  auto reopened = open_model_store_in(dir / "models");
  ASSERT_TRUE(reopened) << reopened.error().message;
  store = std::move(*reopened);
  auto tags = list_model_tags(store);
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ((*tags)[0].name, "a");
  EXPECT_EQ((*tags)[1].hash, b);
}

TEST_F(StoreFixture, ImportNamesTagsAndFindsModels) {
  auto p = write_model("tiny.gguf",
                       {.layers = 4, .extra_kv_strings = 4000, .tensors = {}});  // header > 64 KiB
  std::uint64_t last = 0;
  auto m = import_model_file(store, p, [&](std::uint64_t n) { last = n; });
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->name, "tiny");
  EXPECT_EQ(last, fs::file_size(p));
  EXPECT_GT(m->gguf.data_start, 65536u);
  if (system("command -v b3sum >/dev/null 2>&1") == 0) {
    EXPECT_EQ(m->hash.hex(), run_output("b3sum --no-names " + p.string()).substr(0, 64));
  }

  // Found by name and by hash, never by a part or an upper-case hash.
  EXPECT_EQ(read_model_header(store, "tiny")->hash, m->hash);
  EXPECT_EQ(read_model_header(store, m->hash.hex())->name, "tiny");
  std::string upper = m->hash.hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  for (std::string q : {upper, std::string("tin")})
    EXPECT_EQ(read_model_header(store, q).error().message, "no model " + q + " on this device");

  // The same file again keeps its name; a byte-identical copy under another stem moves the tag.
  EXPECT_EQ(import(p).name, "tiny");
  fs::copy_file(p, dir / "copy.gguf");
  EXPECT_EQ(import(dir / "copy.gguf").name, "copy");
  EXPECT_EQ(names(), std::vector<std::string>{"copy"});
  EXPECT_EQ(read_text_file(sources_folder(store) / m->hash.hex(), 4096)
                ->substr(0, (dir / "copy.gguf").string().size()),
            (dir / "copy.gguf").string());

  // Another model with a taken stem gets a suffix of its hash.
  fs::create_directories(dir / "sub");
  auto other = import(write_model("sub/copy.gguf", {.layers = 2, .tensors = {}}, 9));
  EXPECT_EQ(other.name, "copy-" + other.hash.hex().substr(0, 8));
  // A wanted name on a blob that has one replaces it; without a wanted name the name stays.
  EXPECT_EQ(tag_model(store, other.hash, "b", "d").value(), "b");
  EXPECT_EQ(tag_model(store, other.hash, std::nullopt, "d").value(), "b");
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "copy"}));
}

TEST_F(StoreFixture, ASuffixedNameOfAThirdBlobIsNeverOverwritten) {
  Hash h1, h2, h3;
  h1.bytes = {0x12, 0x34, 0xab, 0xcd};
  h2.bytes = {0x12, 0x34, 0xab, 0xcd, 0xee};
  h3.bytes = {9};
  ASSERT_TRUE(store.store->set_tag("model/m", h3));
  ASSERT_TRUE(store.store->set_tag("model/m-1234abcd", h2));
  auto named = tag_model(store, h1, "m", "x");
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(*named, "m-1234abcd0000");
  EXPECT_EQ(store.store->get_tag("model/m-1234abcd").value(), h2);
  EXPECT_EQ(store.store->get_tag("model/m").value(), h3);
}

TEST_F(StoreFixture, ImportRefusesBadFilesBeforeAddingAnything) {
  write_bytes(dir / "bad.gguf", {'G', 'G', 'U', 'F', 1, 0, 0, 0});
  auto r = import_model_file(store, dir / "bad.gguf", nullptr);
  EXPECT_EQ(r.error().message,
            (dir / "bad.gguf").string() +
                ": not a valid GGUF file: version 1 is not supported (2 and 3 are)");
  EXPECT_EQ(import_model_file(store, "", nullptr).error().message,
            ": cannot make an empty path absolute");
  EXPECT_TRUE(names().empty());
  // A file without a layer count is added and tagged, then refused.
  TestModelSpec spec{.layers = 1, .block_count = false, .tensors = {{"a", {8}}}};
  auto bytes = make_gguf(spec);
  write_bytes(dir / "nolayers.gguf", bytes);
  r = import_model_file(store, dir / "nolayers.gguf", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nolayers: the model does not say how many layers it has");
  EXPECT_EQ(names(), std::vector<std::string>{"nolayers"});
}

// A second store that holds only some ranges of a model, fetched with proofs from the first.
struct PartialFixture : StoreFixture {
  TempFolder dir2;
  ModelStore part;
  WindowedModel model;
  std::vector<std::uint8_t> source;
  void SetUp() override {
    StoreFixture::SetUp();
    auto p = write_model("m.gguf", {.layers = 4, .tensors = {}});
    source = read_bytes(p);
    model = import(p);
    auto s = open_model_store_in(dir2 / "models");
    ASSERT_TRUE(s) << s.error().message;
    part = std::move(*s);
    ASSERT_TRUE(tag_model(part, model.hash, "m", "m"));
  }
  void TearDown() override {
    close_model_store(part);
    StoreFixture::TearDown();
  }
  Result<void> fetch(ChunkRange c) {
    auto proof = store.store->proof(model.hash, c);
    if (!proof) return std::unexpected(proof.error());
    std::size_t lo = c.begin * kChunkSize,
                hi = std::min<std::size_t>(c.end * kChunkSize, source.size());
    return part.store->put_verified_range(model.hash, source.size(), c.begin,
                                          {source.data() + lo, hi - lo}, *proof);
  }
  void fetch_window(LayerWindow w) {
    auto req = window_request(model, w);
    for (auto c : req->chunks) ASSERT_TRUE(fetch(c));
  }
};

TEST_F(PartialFixture, FetchedRangesAreVerifiedBeforeTheyAreKept) {
  EXPECT_EQ(window_missing_bytes(part, model, {0, 2}).value(),
            window_byte_count(model.layout, {0, 2}).value());
  auto req = window_request(model, {0, 2});
  ChunkRange c = req->chunks[0];
  auto proof = store.store->proof(model.hash, c);
  ASSERT_TRUE(proof);
  std::vector<std::uint8_t> bad(
      source.begin() + static_cast<long>(c.begin * kChunkSize),
      source.begin() + static_cast<long>(std::min<std::size_t>(c.end * kChunkSize, source.size())));
  bad[bad.size() / 2] ^= 1;
  auto r = part.store->put_verified_range(model.hash, source.size(), c.begin, bad, *proof);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the bytes do not match the blob's hash");
  EXPECT_FALSE(fs::exists(part.store->data_path(model.hash)));  // not a byte was kept

  fetch_window({0, 2});
  EXPECT_EQ(window_missing_bytes(part, model, {0, 2}).value(), 0u);
  std::uint64_t missing = window_missing_bytes(part, model, {2, 5}).value();
  EXPECT_GT(missing, 0u);
  // Held ranges read back byte for byte; the rest of the blob is refused, never read as holes.
  auto header = read_model_header(part, "m");
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ(header->gguf.tensors.size(), model.gguf.tensors.size());
  auto rs = window_byte_ranges(model.layout, {0, 2});
  auto got = read_model_bytes(part, model.hash, rs->back());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(
      std::equal(got->begin(), got->end(), source.begin() + static_cast<long>(rs->back().begin)));
  EXPECT_FALSE(read_model_bytes(part, model.hash, {0, source.size()}));
  EXPECT_FALSE(open_model_source(part, model));  // not whole here

  // All but one chunk: never 0.
  auto all = window_request(model, {0, 5})->chunks;
  std::uint64_t n = all.back().end;
  ASSERT_TRUE(fetch({0, n - 1}));
  EXPECT_GE(window_missing_bytes(part, model, {0, 5}).value(), 1u);
  ASSERT_TRUE(fetch({n - 1, n}));
  EXPECT_EQ(window_missing_bytes(part, model, {0, 5}).value(), 0u);
  EXPECT_TRUE(part.store->blob(model.hash).value()->complete);
  EXPECT_EQ(open_model_source(part, model), part.store->data_path(model.hash));
}

TEST_F(PartialFixture, RangesFetchedAtTheSameTimeAreAllKept) {
  std::uint64_t n = window_request(model, {0, 5})->chunks.back().end;
  std::vector<std::thread> ts;
  for (std::uint64_t t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (std::uint64_t c = t; c < n; c += 4) EXPECT_TRUE(fetch({c, c + 1}));
    });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(part.store->blob(model.hash).value()->complete);
  EXPECT_EQ(read_model_bytes(part, model.hash, {0, source.size()}).value(), source);
}

TEST_F(PartialFixture, FullLengthExportAddsWindowsAndLeavesHoles) {
  fetch_window({0, 2});
  fetch_window({2, 4});
  auto out = dir / "run" / "w.gguf";
  fs::create_directories(out.parent_path());
  auto missing = export_window_ranges(part, model, {{0, 5}}, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            fmt::format("{} bytes of the layers 0:5 of m are not here yet",
                        window_missing_bytes(part, model, {0, 5}).value()));
  EXPECT_FALSE(fs::exists(out));

  ASSERT_TRUE(export_window_ranges(part, model, {{0, 2}}, out));
  // The file holds the windows' ranges in whole chunks, so that each can be checked.
  const auto r02 = window_file_ranges(model, {{0, 2}}).value();
  for (const auto& r : r02) {
    EXPECT_EQ(r.begin % kChunkSize, 0u);
    EXPECT_TRUE(r.end % kChunkSize == 0 || r.end == model.file_length());
  }
  {
    // Right after the first window, the stretch of layers 2 and 3 is a hole.
    int fd = ::open(out.c_str(), O_RDONLY);
    off_t hole = ::lseek(fd, static_cast<off_t>((r02[0].end + 4095) / 4096 * 4096), SEEK_HOLE);
    ::close(fd);
    EXPECT_EQ(hole, static_cast<off_t>((r02[0].end + 4095) / 4096 * 4096));
  }
  EXPECT_EQ(read_ranges_record(with_extension(out, "ranges")), r02);
  struct stat first{};
  ::stat(out.c_str(), &first);
  ASSERT_TRUE(export_window_ranges(part, model, {{2, 4}}, out));
  struct stat second{};
  ::stat(out.c_str(), &second);
  EXPECT_EQ(first.st_ino, second.st_ino);  // added in place
  const auto both = window_file_ranges(model, {{0, 2}, {2, 4}}).value();
  EXPECT_EQ(read_ranges_record(with_extension(out, "ranges")), both);
  for (const auto& r : *window_byte_ranges(model.layout, {2, 4}))
    EXPECT_EQ(subtract_ranges({r}, both), std::vector<ByteRange>{}) << r.begin;

  auto bytes = read_bytes(out);
  ASSERT_EQ(bytes.size(), model.file_length());
  std::vector<bool> present(bytes.size());
  for (auto r : both)
    for (auto i = r.begin; i < r.end; ++i) present[i] = true;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    ASSERT_EQ(bytes[i], present[i] ? source[i] : 0) << i;
  // The same window again touches nothing.
  auto record_time = fs::last_write_time(with_extension(out, "ranges"));
  ASSERT_TRUE(export_window_ranges(part, model, {{2, 4}}, out));
  EXPECT_EQ(fs::last_write_time(with_extension(out, "ranges")), record_time);
}

TEST_F(StoreFixture, AFreshFullLengthFileNeverPullsPagesFromUnderAMapping) {
  auto m = import(write_model("m.gguf", {.layers = 4, .tensors = {}}));
  auto out = dir / "w.gguf";
  std::vector<std::uint8_t> old(100000, 0x5a);  // another length: the export starts afresh
  write_bytes(out, old);
  write_bytes(with_extension(out, "ranges"), {'0', '-', '9', '\n'});
  int fd = ::open(out.c_str(), O_RDONLY);
  void* map = ::mmap(nullptr, old.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_TRUE(export_window_ranges(store, m, {{0, 5}}, out));
  // The engine's mapping still reads its old file in full (a truncation would raise SIGBUS here).
  const auto* p = static_cast<const std::uint8_t*>(map);
  EXPECT_EQ(p[old.size() - 1], 0x5a);
  ::munmap(map, old.size());
  ::close(fd);
  EXPECT_EQ(read_bytes(out), read_bytes(dir / "m.gguf"));
  EXPECT_EQ(read_ranges_record(with_extension(out, "ranges")),
            (std::vector<ByteRange>{{0, m.file_length()}}));
  // A record with a malformed line makes the file start afresh too.
  write_bytes(with_extension(out, "ranges"), {'0', '-', 'x', '\n'});
  ASSERT_TRUE(export_window_ranges(store, m, {{0, 5}}, out));
  EXPECT_EQ(read_ranges_record(with_extension(out, "ranges")),
            (std::vector<ByteRange>{{0, m.file_length()}}));
}

TEST_F(PartialFixture, CompactWindowFileParsesAgainWithTheWindowsTensors) {
  fetch_window({0, 2});
  auto out = dir / "w-windows.gguf";
  ASSERT_TRUE(write_window_file(part, model, {{0, 2}}, out));
  EXPECT_FALSE(fs::exists(with_extension(out, "part")));
  for (const auto& e : fs::directory_iterator(dir.path))
    EXPECT_FALSE(e.path().filename().string().starts_with(".metadata-"));
  auto bytes = read_bytes(out);
  auto g = parse_gguf_header(bytes);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->metadata_count, model.gguf.metadata_count);
  EXPECT_EQ(g->layer_count(), 4u);
  EXPECT_EQ(bytes.size(), g->data_end);
  EXPECT_EQ((bytes.size() - g->data_start) % g->alignment, 0u);
  std::vector<std::string> kept;
  for (const auto& t : g->tensors) {
    kept.push_back(t.name);
    const GgufTensor* src = model.gguf.tensor(t.name);
    ASSERT_TRUE(src);
    EXPECT_TRUE(std::equal(bytes.begin() + static_cast<long>(t.begin),
                           bytes.begin() + static_cast<long>(t.end),
                           source.begin() + static_cast<long>(src->begin)))
        << t.name;
  }
  EXPECT_EQ(g->tensors[0].offset, 0u);
  EXPECT_EQ(kept, (std::vector<std::string>{"token_embd.weight", "blk.0.attn_norm.weight",
                                            "blk.0.ffn_up.weight", "blk.1.attn_norm.weight",
                                            "blk.1.ffn_up.weight", "rope_freqs.weight"}));
  // The metadata section is the model's, byte for byte.
  EXPECT_TRUE(std::equal(bytes.begin() + 24,
                         bytes.begin() + static_cast<long>(model.gguf.metadata_end),
                         source.begin() + 24));
  // Exported by name through the store, the model's entry comes back.
  auto e = export_model_window(part, "m", {0, 2}, dir / "again.gguf", true);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(read_bytes(dir / "again.gguf"), bytes);
  EXPECT_EQ(export_model_window(part, "nope", {0, 2}, dir / "x.gguf", true).error().message,
            "no model nope on this device");
  EXPECT_EQ(export_model_window(part, "m", {0, 9}, dir / "x.gguf", false).error().message,
            "0:9 is not a window of a model with 4 layers and the output layer (0:5)");
}

TEST_F(StoreFixture, AChangedModelFileIsNeverServedUnverified) {
  auto p = write_model("m.gguf", {.layers = 4, .tensors = {}});
  auto m = import(p);
  EXPECT_EQ(open_model_source(store, m), p);
  // Touched but the same bytes: hashed again and served.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
  EXPECT_EQ(open_model_source(store, m), p);
  // A flipped byte of the same length: refused for the engine and for every read.
  auto bytes = read_bytes(p);
  bytes[bytes.size() - 100] ^= 1;
  write_bytes(p, bytes);
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(10));
  EXPECT_EQ(open_model_source(store, m), std::nullopt);
  auto r = read_model_bytes(store, m.hash, {bytes.size() - 200, bytes.size() - 50});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("do not match the blob's hash"), std::string::npos)
      << r.error().message;
  EXPECT_TRUE(read_model_bytes(store, m.hash, {0, 1024}));  // other chunks still check out
}

// A member that names the blob's size proves it with the blob's last chunk; a size that the bytes
// of the last chunk do not bear out is refused, and nothing of it is kept.
TEST_F(PartialFixture, ABlobsSizeIsBelievedOnlyWithItsLastChunk) {
  const std::uint64_t size = source.size(), last = (size - 1) / kChunkSize;
  ASSERT_NE(size % kChunkSize, 0u) << "the fixture's last chunk must be short";
  auto proof = store.store->proof(model.hash, {last, last + 1});
  ASSERT_TRUE(proof);
  std::vector<std::uint8_t> tail(source.begin() + static_cast<long>(last * kChunkSize),
                                 source.end());
  struct Case {
    std::uint64_t claimed;
    std::vector<std::uint8_t> chunk;
  };
  auto longer = tail;
  longer.push_back(0);
  std::vector<Case> cases{{size + 1, longer},
                          {size - 1, {tail.begin(), tail.end() - 1}},
                          {size + kChunkSize, tail},  // one chunk more; the real last chunk's bytes
                          {size, longer}};            // a chunk of the wrong length
  for (const auto& c : cases) {
    EXPECT_FALSE(part.store->put_verified_size(model.hash, c.claimed, c.chunk, *proof))
        << c.claimed;
    EXPECT_FALSE(part.store->blob(model.hash).value()) << c.claimed;
  }
  ASSERT_TRUE(part.store->put_verified_size(model.hash, size, tail, *proof));
  auto info = part.store->blob(model.hash).value();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, size);
  EXPECT_EQ(info->held, (std::vector<ChunkRange>{{last, last + 1}}));
  // Once known, the size is the store's: a range under another size is refused.
  auto first = store.store->proof(model.hash, {0, 1});
  auto r = part.store->put_verified_range(model.hash, size + kChunkSize, 0,
                                          {source.data(), kChunkSize}, *first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            fmt::format("the blob has {} bytes here, not {}", size, size + kChunkSize));
  EXPECT_EQ(part.store->missing(model.hash, {{0, last + 1}}).value(),
            (std::vector<ChunkRange>{{0, last}}));
}

// Slices written without waiting for the disk count as held only once they are kept: a crash
// before that leaves chunks the index does not claim, so they are fetched again, never read.
TEST_F(PartialFixture, WrittenSlicesAreHeldOnlyOnceKept) {
  const std::uint64_t n = (source.size() + kChunkSize - 1) / kChunkSize;
  ASSERT_GE(n, 4u);
  std::vector<ChunkRange> written;
  for (ChunkRange c : {ChunkRange{0, 2}, ChunkRange{2, 3}}) {
    auto proof = store.store->proof(model.hash, c);
    ASSERT_TRUE(proof);
    auto w = part.store->write_verified_range(
        model.hash, source.size(), c.begin,
        {source.data() + c.begin * kChunkSize, (c.end - c.begin) * kChunkSize}, *proof);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(*w, c);
    written.push_back(*w);
  }
  EXPECT_FALSE(part.store->blob(model.hash).value());  // the index knows nothing yet
  EXPECT_EQ(part.store->missing(model.hash, {{0, 3}}).value(), (std::vector<ChunkRange>{{0, 3}}));
  ASSERT_TRUE(part.store->keep_written(model.hash, source.size(), written));
  EXPECT_TRUE(part.store->missing(model.hash, {{0, 3}}).value().empty());
  EXPECT_EQ(read_model_bytes(part, model.hash, {0, 3 * kChunkSize}).value(),
            std::vector<std::uint8_t>(source.begin(), source.begin() + 3 * kChunkSize));
}

// A model fetched in part and then imported from a file: its old data file goes before the record
// names the file, and a data file left beside an imported blob (by a crash) is never read.
TEST_F(PartialFixture, AnImportedBlobNeverReadsALeftoverDataFile) {
  fetch_window({0, 2});
  ASSERT_TRUE(fs::exists(part.store->data_path(model.hash)));
  auto copy = dir2 / "m.gguf";
  write_bytes(copy, source);
  ASSERT_TRUE(import_model_file(part, copy, nullptr));
  EXPECT_FALSE(fs::exists(part.store->data_path(model.hash)));

  // As a crash between the two steps would leave it: the partial file, holes and all.
  write_bytes(part.store->data_path(model.hash), std::vector<std::uint8_t>(source.size(), 0));
  EXPECT_EQ(read_model_bytes(part, model.hash, {0, source.size()}).value(), source);
  EXPECT_EQ(open_model_source(part, model), copy);
  auto out = dir2 / "run" / "w.gguf";
  fs::create_directories(out.parent_path());
  ASSERT_TRUE(export_window_ranges(part, model, {{0, 5}}, out));
  EXPECT_EQ(read_bytes(out), source);
}

// The check before an engine loads a window: the window's bytes in a file laid out as the model,
// hashed up to the model's hash. A flipped byte is found to its chunk, in the model's own file as
// in a window file; a byte outside the window's ranges does not count; a file cut short lacks
// what it does not hold.
TEST_F(PartialFixture, AWindowsBytesAreCheckedToTheChunkInAnyFileLaidOutAsTheModel) {
  fetch_window({2, 4});
  const fs::path run = dir2 / "run" / "w.gguf";
  fs::create_directories(run.parent_path());
  ASSERT_TRUE(export_window_ranges(part, model, {{2, 4}}, run));
  const fs::path whole = dir / "m.gguf";
  const std::uint64_t length = model.file_length();
  auto chunk_at = [&](std::uint64_t at) {
    return ByteRange{at / kChunkSize * kChunkSize,
                     std::min(at / kChunkSize * kChunkSize + kChunkSize, length)};
  };
  auto middle = [&](const std::string& tensor) {
    const GgufTensor* t = model.gguf.tensor(tensor);
    return (t->begin + t->end) / 2;
  };
  const std::uint64_t in_layer_2 = middle("blk.2.ffn_up.weight"),
                      in_layer_0 = middle("blk.0.ffn_up.weight"),
                      in_header = model.gguf.data_start / 2, in_last_chunk = length - 1;
  struct Case {
    std::string what;
    ModelStore* store;
    fs::path file;
    std::vector<std::uint64_t> flips;
    std::vector<LayerWindow> windows;
    std::vector<ByteRange> bad;
  };
  const std::vector<Case> cases{
      {"the window file as written", &part, run, {}, {{2, 4}}, {}},
      {"the model's own file as imported", &store, whole, {}, {{0, 5}}, {}},
      {"a byte of a tensor of the window",
       &part,
       run,
       {in_layer_2},
       {{2, 4}},
       {chunk_at(in_layer_2)}},
      {"a byte of the header", &part, run, {in_header}, {{2, 4}}, {chunk_at(in_header)}},
      {"a byte of another layer's hole", &part, run, {in_layer_0}, {{2, 4}}, {}},
      {"two bytes, in the model's file",
       &store,
       whole,
       {in_layer_0, in_last_chunk},
       {{0, 5}},
       {chunk_at(in_layer_0), chunk_at(in_last_chunk)}},
      {"a byte of a layer the windows do not hold", &store, whole, {in_layer_0}, {{2, 4}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path copy = dir / "flipped.gguf";
    auto bytes = read_bytes(c.file);
    for (auto at : c.flips) bytes[at] ^= 0x10;
    write_bytes(copy, bytes);
    auto bad = verify_window_ranges(*c.store, model, c.windows, copy);
    ASSERT_TRUE(bad) << bad.error().message;
    EXPECT_EQ(*bad, c.bad);
  }

  // Cut short in the window's last tensor: the chunks it lacks are bad, the rest is sound.
  auto bytes = read_bytes(run);
  const auto ranges = window_file_ranges(model, {{2, 4}}).value();
  const std::uint64_t cut = ranges.back().end - 3 * kChunkSize - 100;
  bytes.resize(cut);
  write_bytes(dir / "short.gguf", bytes);
  EXPECT_EQ(verify_window_ranges(part, model, {{2, 4}}, dir / "short.gguf").value(),
            (std::vector<ByteRange>{{cut / kChunkSize * kChunkSize, ranges.back().end}}));
  // Only what the store holds can be checked: its tree knows nothing of the rest.
  auto unheld = verify_window_ranges(part, model, {{0, 2}}, whole);
  ASSERT_FALSE(unheld);
  EXPECT_TRUE(unheld.error().is(ErrorKind::NotFound)) << unheld.error().message;
}

// A window of many blocks is checked by several threads: bad chunks on both sides of a block's
// edge come back as one stretch, and every stretch in order.
TEST_F(StoreFixture, AWindowOfManyBlocksGivesItsBadChunksInOrder) {
  TestModelSpec spec{.layers = 4, .tensors = {{"token_embd.weight", {256, 256}}}};
  for (std::uint32_t l = 0; l < 4; ++l)
    spec.tensors.push_back({"blk." + std::to_string(l) + ".ffn_up.weight", {1024, 1056}});
  auto p = write_model("big.gguf", spec);
  auto m = import(p);
  constexpr std::uint64_t kBlock = 8192;  // chunks of a block of 8 MiB
  ASSERT_GT(m.file_length(), 2 * kBlock * kChunkSize);
  const fs::path flipped = dir / "flipped.gguf";
  fs::copy_file(p, flipped);
  {
    std::fstream f(flipped, std::ios::in | std::ios::out | std::ios::binary);
    for (std::uint64_t c : {2 * kBlock + 5, kBlock - 1, kBlock, kBlock + 17}) {
      const auto pos = static_cast<std::streamoff>(c * kChunkSize + 512);
      f.seekg(pos);
      const char b = static_cast<char>(f.get() ^ 4);
      f.seekp(pos);
      f.put(b);
    }
  }
  auto bad = verify_window_ranges(store, m, {{0, 5}}, flipped);
  ASSERT_TRUE(bad) << bad.error().message;
  auto at = [](std::uint64_t c, std::uint64_t n) {
    return ByteRange{c * kChunkSize, (c + n) * kChunkSize};
  };
  EXPECT_EQ(*bad,
            (std::vector<ByteRange>{at(kBlock - 1, 2), at(kBlock + 17, 1), at(2 * kBlock + 5, 1)}));
}

// The stored tree is a file like any other: a damaged value in it does not make sound bytes bad,
// and bytes changed together with their chunk's value in the tree are still found, as only the
// model's hash is trusted.
TEST_F(PartialFixture, TheStoredTreeIsNotTakenOnTrust) {
  fetch_window({0, 5});
  const fs::path tree = part.store->tree_path(model.hash), data = part.store->data_path(model.hash);
  const std::uint64_t at =
      (model.gguf.tensor("blk.1.ffn_up.weight")->begin + kChunkSize) / kChunkSize;
  const std::vector<std::uint8_t> good_tree = read_bytes(tree), good_data = read_bytes(data);

  auto tree_bytes = good_tree;
  tree_bytes[at * 32] ^= 1;  // the chunk's value, at level 0
  write_bytes(tree, tree_bytes);
  EXPECT_EQ(verify_stored_windows(part, model, {{0, 5}}).value(), std::vector<ByteRange>{});

  auto data_bytes = good_data;
  data_bytes[at * kChunkSize + 7] ^= 1;
  write_bytes(data, data_bytes);
  auto cv = chunk_values(at, {data_bytes.data() + at * kChunkSize, kChunkSize});
  tree_bytes = good_tree;
  std::copy(cv[0].begin(), cv[0].end(), tree_bytes.begin() + static_cast<long>(at * 32));
  write_bytes(tree, tree_bytes);
  // The tree's values no longer hash up to the root: it cannot say which chunk it is, so the
  // whole block is bad.
  auto bad = verify_stored_windows(part, model, {{0, 5}}).value();
  ASSERT_FALSE(bad.empty());
  EXPECT_LE(bad.front().begin, at * kChunkSize);
  EXPECT_GE(bad.back().end, (at + 1) * kChunkSize);
}

// Bad bytes in the store's own copy: an export refuses them and writes nothing; once dropped they
// are missing, a fetch brings them again, and the window checks out. A model imported in place
// keeps its chunks: its bytes can come only from its file.
TEST_F(PartialFixture, BadStoredBytesAreRefusedDroppedAndFetchedAgain) {
  fetch_window({2, 4});
  const fs::path data = part.store->data_path(model.hash);
  const std::uint64_t at = (model.gguf.tensor("blk.3.ffn_up.weight")->begin + 10);
  auto bytes = read_bytes(data);
  bytes[at] ^= 0x80;
  write_bytes(data, bytes);
  const ByteRange bad_chunk{at / kChunkSize * kChunkSize,
                            at / kChunkSize * kChunkSize + kChunkSize};
  EXPECT_EQ(verify_stored_windows(part, model, {{2, 4}}).value(),
            std::vector<ByteRange>{bad_chunk});

  const fs::path run = dir2 / "run" / "w.gguf";
  fs::create_directories(run.parent_path());
  auto refused = export_window_ranges(part, model, {{2, 4}}, run);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::Corrupt)) << refused.error().message;
  EXPECT_NE(refused.error().message.find("do not match the blob's hash"), std::string::npos)
      << refused.error().message;
  EXPECT_FALSE(fs::exists(run));
  EXPECT_FALSE(fs::exists(with_extension(run, "ranges")));

  const ChunkRange chunk{at / kChunkSize, at / kChunkSize + 1};
  ASSERT_TRUE(part.store->drop_chunks(model.hash, {chunk}));
  EXPECT_EQ(part.store->missing(model.hash, window_request(model, {2, 4})->chunks).value(),
            std::vector<ChunkRange>{chunk});
  EXPECT_FALSE(part.store->blob(model.hash).value()->complete);
  fetch_window({2, 4});
  EXPECT_EQ(verify_stored_windows(part, model, {{2, 4}}).value(), std::vector<ByteRange>{});
  ASSERT_TRUE(export_window_ranges(part, model, {{2, 4}}, run));
  EXPECT_EQ(verify_window_ranges(part, model, {{2, 4}}, run).value(), std::vector<ByteRange>{});

  // A window file whose bytes went bad: its record forgets them and the next export writes them
  // again.
  bytes = read_bytes(run);
  bytes[at] ^= 0x80;
  write_bytes(run, bytes);
  EXPECT_EQ(verify_window_ranges(part, model, {{2, 4}}, run).value(),
            std::vector<ByteRange>{bad_chunk});
  ASSERT_TRUE(forget_window_ranges(run, {bad_chunk}));
  EXPECT_EQ(subtract_ranges({bad_chunk}, read_ranges_record(with_extension(run, "ranges"))),
            std::vector<ByteRange>{bad_chunk});
  ASSERT_TRUE(export_window_ranges(part, model, {{2, 4}}, run));
  EXPECT_EQ(verify_window_ranges(part, model, {{2, 4}}, run).value(), std::vector<ByteRange>{});

  auto kept = store.store->drop_chunks(model.hash, {chunk});
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().is(ErrorKind::Refused));
  EXPECT_TRUE(store.store->blob(model.hash).value()->complete);
}

}  // namespace
}  // namespace tavrin::store
