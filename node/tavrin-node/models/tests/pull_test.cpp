// Downloads from a model hub (the stand-in over HTTPS) and pulls into the model store: the hub's
// headers, resuming, refusing what does not match, the error answers, and local files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "tavrin/common/files.hpp"
#include "tavrin/models/catalog.hpp"
#include "tavrin/models/hub_download.hpp"
#include "tavrin/models/pull.hpp"
#include "tavrin/standins/hub.hpp"
#include "tavrin/store/hub_download.hpp"
#include "tavrin/store/import_export.hpp"
#include "tavrin/test_support/file_size_limit.hpp"
#include "tavrin/test_support/gguf_model.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

// Part of each expected address: m.gguf is /org/tiny/resolve/main/m.gguf on the hub and
// /cdn/org/tiny/m.gguf at the storage it redirects to.
constexpr const char* kRepo = "org/tiny";

// The order of the members matters: the hub needs the folder's path and the source needs the
// running hub's address and CA file, so each is built from the ones above it. Destruction runs the
// other way, so the hub ends before its folder goes.
struct HubCase : ::testing::Test {
  test_support::TempFolder dir;
  standins::HubStandin hub{dir.path};
  store::HubSource source{hub.address(), hub.ca_file()};
  // Only a path: the folder is not made here, the download creates it.
  fs::path downloads = dir / "downloads";

  // Records the byte count of each progress call in `seen`, in order; with null the calls are
  // ignored.
  Result<store::DownloadResult> download(const std::string& file,
                                         std::vector<std::uint64_t>* seen = nullptr) {
    return models::download_model_file(source, kRepo, file, downloads,
                                       [seen](std::uint64_t done, bool, std::uint64_t) {
                                         if (seen) seen->push_back(done);
                                       });
  }
  std::string address(const std::string& file) {
    return hub.address() + "/" + kRepo + "/resolve/main/" + file;
  }
  // The GETs in order, HEADs left out, with any range after the target, as in
  // "/cdn/org/tiny/m.gguf bytes=900-". A redirected download gives two entries, so back() is the
  // request that reached the storage.
  std::vector<std::string> gets() {
    std::vector<std::string> out;
    for (const auto& r : hub.requests())
      if (r.method == "GET") out.push_back(r.target + (r.range.empty() ? "" : " " + r.range));
    return out;
  }
};

Bytes file_bytes(const fs::path& p) { return read_file(p, 1u << 30).value(); }

// The store hashes files, not buffers, so the bytes take a detour through a temporary file of
// their own.
std::string sha_of(const Bytes& b) {
  test_support::TempFolder t;
  EXPECT_TRUE(write_file_atomic(t / "f", b));
  return store::file_sha256(t / "f").value();
}

}  // namespace

TEST(HubHeaders, PublishedValuesAndAddress) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'A');
  struct Etag {
    std::string value;
    std::optional<std::string> sha;
  };
  // A hash is exactly 64 hex digits, given back in lower case; quotes and a weak W/ prefix are
  // dropped. A tag of 40 digits, one with a g in it, or one with a trailing control character
  // gives nothing rather than a shortened hash.
  for (const auto& c : std::vector<Etag>{{'"' + hex + '"', hex},
                                         {"W/\"" + upper + "\"", hex},
                                         {hex, hex},
                                         {std::string(40, 'b'), std::nullopt},
                                         {'"' + std::string(63, 'a') + "g\"", std::nullopt},
                                         {hex + "\x01", std::nullopt}})
    EXPECT_EQ(store::parse_linked_etag(c.value), c.sha) << c.value;
  struct Size {
    std::string value;
    std::optional<std::uint64_t> size;
  };
  // The largest accepted value is 2^64 - 1; one more gives nothing instead of wrapping round to 0.
  // A leading plus is allowed, but not without digits after it.
  for (const auto& c : std::vector<Size>{{"1000", 1000},
                                         {"+42", 42},
                                         {"18446744073709551615", 18446744073709551615ull},
                                         {"18446744073709551616", std::nullopt},
                                         {"-5", std::nullopt},
                                         {"12a4", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt}})
    EXPECT_EQ(store::parse_linked_size(c.value), c.size) << c.value;
  // All trailing slashes of the base are trimmed, while the file's own folder stays in the
  // address.
  EXPECT_EQ(store::hub_file_address("https://hub.example///", "o/n", "sub/m.gguf"),
            "https://hub.example/o/n/resolve/main/sub/m.gguf");
  EXPECT_EQ(store::hub_file_address("https://hub.example", "o/n", "m.gguf"),
            "https://hub.example/o/n/resolve/main/m.gguf");
}

TEST_F(HubCase, DownloadsAFileOfAFolderAndSkipsItWhenWhole) {
  const Bytes bytes = test_support::seeded_bytes(300000, 5);
  hub.put_file(kRepo, "sub/model.gguf", bytes);
  source.address += "//";  // trailing slashes make no difference
  std::vector<std::uint64_t> seen;
  auto got = download("sub/model.gguf", &seen);
  ASSERT_TRUE(got) << got.error().message;
  // The local name is the last part of the hub's path, so sub/ is not recreated under downloads.
  EXPECT_EQ(got->path, downloads / "model.gguf");
  EXPECT_EQ(got->size, bytes.size());
  EXPECT_EQ(got->sha256, sha_of(bytes));
  EXPECT_TRUE(got->published);
  EXPECT_EQ(file_bytes(got->path), bytes);
  // Bytes gather in the .part file; after success only the final name may be left.
  EXPECT_FALSE(fs::exists(downloads / "model.gguf.part"));
  ASSERT_FALSE(seen.empty());
  // The first report is the starting offset, before any byte has come; a resumed download starts
  // higher.
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), bytes.size());
  // HEAD without following the hub's redirect, then GET through it to the storage.
  auto requests = hub.requests();
  // One HEAD to the hub, one GET to the hub, and one GET to the storage it points to.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target, std::string("/") + kRepo + "/resolve/main/sub/model.gguf");
  EXPECT_EQ(requests[0].user_agent, "tavrin-node/0.1.0");
  EXPECT_EQ(gets(),
            (std::vector<std::string>{std::string("/") + kRepo + "/resolve/main/sub/model.gguf",
                                      std::string("/cdn/") + kRepo + "/sub/model.gguf"}));

  // Whole already: no GET, the SHA-256 is checked again.
  hub.clear_requests();
  auto again = download("sub/model.gguf");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->sha256, got->sha256);
  // Only GETs are ruled out here: gets() would not show a HEAD.
  EXPECT_TRUE(gets().empty());

  // A present file of another length than published is downloaded again and replaced.
  ASSERT_TRUE(write_file_atomic(downloads / "model.gguf", test_support::seeded_bytes(10, 1)));
  // 10 bytes stand against 300000 published, so the length alone tells that the file is not the
  // whole one.
  auto replaced = download("sub/model.gguf");
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(file_bytes(downloads / "model.gguf"), bytes);

  // Nothing published: the download stands on the GET's length and says so.
  hub.set_published(kRepo, "sub/model.gguf", std::nullopt, std::nullopt);
  fs::remove(downloads / "model.gguf");
  auto bare = download("sub/model.gguf");
  ASSERT_TRUE(bare) << bare.error().message;
  // `published` tells the caller whether the hub gave anything to check against; the SHA-256 is
  // still worked out from the bytes, so it equals the first run's.
  EXPECT_FALSE(bare->published);
  EXPECT_EQ(bare->sha256, got->sha256);

  // Nothing follows the last slash, so there is no local name to save under.
  auto none = download("sub/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "sub/ names no file");
}

TEST_F(HubCase, ResumesACutOrStalledDownloadAndStartsOverWhenTheRangeIsIgnored) {
  const Bytes bytes = test_support::seeded_bytes(1000, 9);
  hub.put_file(kRepo, "m.gguf", bytes);
  // The body breaks off after 900 of 1000 bytes. Those 900 stay in the .part file, and the next
  // run asks only for the last 100.
  hub.set_faults({.cut_after = 900});
  auto cut = download("m.gguf");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message,
            "the download stopped at 900 of 1000 bytes; run it again to resume");
  EXPECT_FALSE(fs::exists(downloads / "m.gguf"));
  EXPECT_EQ(file_bytes(downloads / "m.gguf.part"), Bytes(bytes.begin(), bytes.begin() + 900));

  hub.set_faults({});
  hub.clear_requests();
  std::vector<std::uint64_t> seen;
  auto resumed = download("m.gguf", &seen);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(file_bytes(downloads / "m.gguf"), bytes);
  // The range is on the request to the storage, so it has to survive the hub's redirect.
  EXPECT_EQ(gets().back(), std::string("/cdn/") + kRepo + "/m.gguf bytes=900-");
  // Progress counts the bytes already on disk, so it begins at 900 and not at 0.
  EXPECT_EQ(seen.front(), 900u);

  // A hub that stops sending midway, its connection open: given up after the stall time, with
  // what came kept, and resumed from there.
  fs::remove(downloads / "m.gguf");
  hub.set_faults({.stall_after = 600});
  // With the connection left open, nothing but this limit ends the wait. It stays at one second
  // for the rest of the test.
  source.stall = std::chrono::seconds(1);
  auto stalled = download("m.gguf");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message,
            "the download stopped at 600 of 1000 bytes; run it again to resume");
  EXPECT_EQ(file_bytes(downloads / "m.gguf.part"), Bytes(bytes.begin(), bytes.begin() + 600));
  hub.set_faults({});
  hub.clear_requests();
  ASSERT_TRUE(download("m.gguf"));
  EXPECT_EQ(file_bytes(downloads / "m.gguf"), bytes);
  EXPECT_EQ(gets().back(), std::string("/cdn/") + kRepo + "/m.gguf bytes=600-");

  // A server that answers the range with the whole file: the partial file starts over.
  fs::remove(downloads / "m.gguf");
  ASSERT_TRUE(write_file_atomic(downloads / "m.gguf.part", test_support::seeded_bytes(400, 3)));
  // The 400 bytes on disk come from another seed than the file. Appending the full reply to them
  // would give 1400 bytes, and keeping them as a prefix would give wrong ones; either would fail
  // the comparison below.
  hub.set_faults({.ignore_range = true});
  auto whole = download("m.gguf");
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(file_bytes(downloads / "m.gguf"), bytes);
}

TEST_F(HubCase, WrongBytesLeaveNoWholeFile) {
  const Bytes bytes = test_support::seeded_bytes(5000, 2);
  hub.put_file(kRepo, "m.gguf", bytes);
  const std::string wrong(64, 'e');
  // The length is right and only the hash is wrong, so the failure comes from the hash check. It
  // is published in upper case, while the message shows it in lower case, as parsed.
  hub.set_published(kRepo, "m.gguf", "W/\"" + std::string(64, 'E') + "\"", "5000");
  auto mismatched = download("m.gguf");
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message, "m.gguf does not match its published SHA-256 (" +
                                            sha_of(bytes) + ", not " + wrong + "); deleted");
  EXPECT_FALSE(fs::exists(downloads / "m.gguf"));
  // The .part file has to go too, or the next run would resume from bytes that already failed.
  EXPECT_FALSE(fs::exists(downloads / "m.gguf.part"));

  // A whole file already there that fails the check is deleted too.
  ASSERT_TRUE(write_file_atomic(downloads / "m.gguf", bytes));
  // The length matches the published 5000, so this file takes the path of one already whole; it is
  // still hashed, and the wrong published hash is still in force.
  ASSERT_FALSE(download("m.gguf"));
  EXPECT_FALSE(fs::exists(downloads / "m.gguf"));

  // A body longer than published: nothing kept, and the next run starts afresh.
  hub.put_file(kRepo, "m.gguf", bytes);
  // Putting the file again has replaced the wrong hash, so only the length is at odds now: 5100
  // bytes sent against 5000 published.
  hub.set_faults({.extra_bytes = 100});
  auto too_long = download("m.gguf");
  ASSERT_FALSE(too_long);
  // The byte count in the message is left open; only the text around it is checked.
  EXPECT_TRUE(too_long.error().message.starts_with("the download stopped at "))
      << too_long.error().message;
  EXPECT_TRUE(too_long.error().message.ends_with(" of 5000 bytes; run it again to resume"))
      << too_long.error().message;
  EXPECT_FALSE(fs::exists(downloads / "m.gguf"));
  // Unlike a cut download, an overlong one keeps no partial file, because its bytes cannot be
  // taken as a true beginning of the published file.
  EXPECT_FALSE(fs::exists(downloads / "m.gguf.part"));
  hub.set_faults({});
  EXPECT_TRUE(download("m.gguf"));

  // A partial file longer than the published file is not resumed past the end.
  fs::remove(downloads / "m.gguf");
  // 6000 bytes on disk against 5000 published: no range could complete this, so the file is
  // fetched from the start. The other seed makes any byte left over from it show.
  ASSERT_TRUE(write_file_atomic(downloads / "m.gguf.part", test_support::seeded_bytes(6000, 1)));
  auto restarted = download("m.gguf");
  ASSERT_TRUE(restarted) << restarted.error().message;
  EXPECT_EQ(file_bytes(downloads / "m.gguf"), bytes);
}

TEST_F(HubCase, AFullDiskEndsTheDownloadAndTheNextRunResumes) {
  const Bytes bytes = test_support::seeded_bytes(200000, 6);
  hub.put_file(kRepo, "m.gguf", bytes);
  // Starts as a failure because the real result is assigned inside the block below and read after
  // it.
  Result<store::DownloadResult> full = fail("not run");
  {
    // A file size limit of 70000 plays the full disk for a file of 200000 bytes. It must end with
    // this block, since the second run writes the whole file.
    test_support::FileSizeLimit disk(70000);
    full = download("m.gguf");
  }
  ASSERT_FALSE(full);
  // The message names the .part file, which marks a failed write and not a connection that
  // stopped.
  EXPECT_TRUE(full.error().message.starts_with((downloads / "m.gguf.part").string() + ": "))
      << full.error().message;
  EXPECT_FALSE(fs::exists(downloads / "m.gguf"));
  const Bytes kept = file_bytes(downloads / "m.gguf.part");
  // How much was kept is not fixed, only that it is something and a true prefix of the file.
  ASSERT_GT(kept.size(), 0u);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), bytes.begin()));
  hub.clear_requests();
  ASSERT_TRUE(download("m.gguf"));
  EXPECT_EQ(file_bytes(downloads / "m.gguf"), bytes);
  // The resume offset is the size on disk, so bytes that arrived but were never written are asked
  // for again.
  EXPECT_EQ(gets().back(), fmt::format("/cdn/{}/m.gguf bytes={}-", kRepo, kept.size()));
}

TEST_F(HubCase, ErrorAnswers) {
  const Bytes bytes = test_support::seeded_bytes(2000, 4);
  hub.put_file(kRepo, "m.gguf", bytes);
  struct Case {
    const char* what;
    std::string file;
    standins::HubFaults faults;
    // True takes away both the published hash and the published length.
    bool unpublished;
    // Size of a .part file laid down before the download; 0 means none.
    std::uint64_t partial;
    std::string error;  // empty: the download succeeds
  };
  // A 403 on the HEAD is final, but a 500 is not, and the GET may still succeed. In the last case
  // 2500 bytes are on disk for a file of 2000; with no published length nothing shows that this is
  // too long, so the range is sent and the server answers 416.
  const std::vector<Case> cases{
      {"file not in the repository",
       "gone.gguf",
       {},
       false,
       0,
       address("gone.gguf") + ": 404 Not Found"},
      {"HEAD refused",
       "m.gguf",
       {.head_status = 403},
       false,
       0,
       address("m.gguf") + ": 403 Forbidden"},
      {"HEAD fails on the server: the GET decides", "m.gguf", {.head_status = 500}, false, 0, ""},
      {"GET fails on the server",
       "m.gguf",
       {.get_status = 503},
       false,
       0,
       address("m.gguf") + ": 503 Service Unavailable"},
      {"range past the end",
       "m.gguf",
       {},
       true,
       2500,
       address("m.gguf") + ": 416 Range Not Satisfiable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without the folder, so the check further down also shows that a failed
    // download has created it.
    fs::remove_all(downloads);
    if (c.unpublished) hub.set_published(kRepo, "m.gguf", std::nullopt, std::nullopt);
    if (c.partial > 0) {
      fs::create_directories(downloads);
      ASSERT_TRUE(
          write_file_atomic(downloads / "m.gguf.part", test_support::seeded_bytes(c.partial, 1)));
    }
    hub.set_faults(c.faults);
    auto got = download(c.file);
    // Puts back what an unpublished case took away. It stands before the checks because the
    // successful case leaves the loop body early.
    hub.put_file(kRepo, "m.gguf", bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(file_bytes(got->path), bytes);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_TRUE(fs::is_directory(downloads));
    EXPECT_FALSE(fs::exists(downloads / c.file));
    // A failure neither leaves a new .part file behind nor removes one that was there: the 2500
    // bytes outlive the 416.
    EXPECT_EQ(fs::exists(downloads / (c.file + ".part")), c.partial > 0);
  }
}

// Pulls into a real model store.
struct PullCase : HubCase {
  // Opened in a lambda so that a failure can throw: a fatal assertion cannot be used in an
  // initializer. The base class is built first, so the folder already exists.
  store::ModelStore models = [this] {
    auto s = store::open_model_store_in(dir / "models");
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
  }();
  std::vector<models::PullEvent> events;
  models::PullEvents sink = [this](models::PullEvent e) { events.push_back(std::move(e)); };
  // Closes the store before the base class removes the folder that holds its files.
  ~PullCase() override { store::close_model_store(models); }
  // A listing that fails is reported by the non-fatal EXPECT and gives an empty list, as a fatal
  // ASSERT cannot stand in a function that returns a value.
  std::vector<std::string> tags() {
    std::vector<std::string> out;
    auto listed = store::list_model_tags(models);
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& t : *listed) out.push_back(t.name);
    return out;
  }
};

TEST_F(PullCase, PullsAHubFileIntoTheStore) {
  const Bytes model = test_support::make_gguf({.layers = 3}, 11);
  hub.put_file(kRepo, "sub/Tiny.Q4_K_M.gguf", model);
  models::PullRequest request{.repo = kRepo, .file = "sub/Tiny.Q4_K_M.gguf"};
  auto added = models::pull_model(request, models, source, sink);
  ASSERT_TRUE(added) << added.error().message;
  // The tag is the file name without its folder and its last extension; the dot before Q4_K_M is
  // kept.
  EXPECT_EQ(added->name, "Tiny.Q4_K_M");
  EXPECT_EQ(added->layer_count(), 3u);
  EXPECT_EQ(tags(), std::vector<std::string>{"Tiny.Q4_K_M"});
  // A pull downloads into a folder inside the store, not into the fixture's `downloads`.
  const fs::path kept = dir / "models" / "downloads" / "Tiny.Q4_K_M.gguf";
  EXPECT_EQ(file_bytes(kept), model);
  // The store keeps one record per source, named by the model's hash in hex and beginning with the
  // absolute path of the file it came from.
  auto record = read_file(store::sources_folder(models) / added->hash.hex(), 1 << 20);
  ASSERT_TRUE(record);
  EXPECT_TRUE(std::string(record->begin(), record->end()).starts_with(fs::absolute(kept).string()));

  // Downloading, then hashing, each ending at its total; then the added model.
  ASSERT_GE(events.size(), 3u);
  // Runs of the same stage collapse into one entry. Two stages that overlapped would give more
  // than two entries and fail.
  std::vector<std::string> stages;
  for (const auto& e : events)
    if (e.kind == models::PullEvent::Kind::Progress && (stages.empty() || stages.back() != e.stage))
      stages.push_back(e.stage);
  EXPECT_EQ(stages, (std::vector<std::string>{"downloading", "hashing"}));
  // The last event is the added model, so the one before it has to be the final progress report,
  // at the full size.
  const auto& last_progress = events[events.size() - 2];
  EXPECT_EQ(last_progress.stage, "hashing");
  EXPECT_EQ(last_progress.done, model.size());
  EXPECT_EQ(last_progress.total, model.size());
  const auto& last = events.back();
  ASSERT_EQ(last.kind, models::PullEvent::Kind::Added);
  EXPECT_EQ(last.name, "Tiny.Q4_K_M");
  EXPECT_EQ(last.blake3, added->hash.hex());
  EXPECT_EQ(last.size, model.size());
  EXPECT_EQ(last.layers, 3u);

  // A file that fails its hash adds nothing to the store.
  hub.put_file(kRepo, "other.gguf", test_support::make_gguf({.layers = 2}, 12));
  // Well formed, so it is accepted as a published hash and fails only when compared with the
  // file's own.
  hub.set_published(kRepo, "other.gguf", std::string(64, '0'), std::nullopt);
  auto refused = models::pull_model({.repo = kRepo, .file = "other.gguf"}, models, source, sink);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message.starts_with("other.gguf does not match its published SHA-256"))
      << refused.error().message;
  EXPECT_EQ(tags(), std::vector<std::string>{"Tiny.Q4_K_M"});
}

TEST_F(PullCase, ARepoAloneTakesTheCataloguesDefaultQuantization) {
  // Any entry will do, so the first is taken and its file looked up, which keeps the test free of
  // a fixed repository name.
  const auto& entry = models::builtin_catalog().front();
  auto wanted = models::find_catalog_model(entry.repo, "Q4_K_M");
  ASSERT_TRUE(wanted) << wanted.error();
  // Only the Q4_K_M file is put on the hub, so choosing another file of the repository would end
  // in an error answer.
  hub.put_file(wanted->first, wanted->second, test_support::make_gguf({.layers = 2}, 13));
  auto added = models::pull_model({.repo = std::string(entry.repo)}, models, source, sink);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_TRUE(fs::exists(dir / "models" / "downloads" / fs::path(wanted->second).filename()));

  // No file is named and the catalog has no such repository, so there is nothing to choose a file
  // from.
  auto unknown = models::pull_model({.repo = "nobody/nothing"}, models, source, sink);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "nobody/nothing names no one model of the catalog");
}

TEST_F(PullCase, LocalFiles) {
  const fs::path file = dir / "Model.Q8_0.gguf";
  ASSERT_TRUE(write_file_atomic(file, test_support::make_gguf({.layers = 2}, 3)));
  ASSERT_TRUE(write_file_atomic(dir / "notes.gguf", test_support::seeded_bytes(4096, 2)));
  fs::create_directories(dir / "folder");
  struct Case {
    std::string path;
    bool local;
    std::string error;
  };
  // The first file is valid and present, so only the missing permission refuses it. The folder
  // exists but is not a file, and its error shows the path without the space and tab around it.
  const std::vector<Case> cases{
      {file.string(), false, "a model file is added on the computer that holds it"},
      {" " + (dir / "folder").string() + "\t", true,
       (dir / "folder").string() + ": no such file on this computer"},
      {(dir / "missing.gguf").string(), true,
       (dir / "missing.gguf").string() + ": no such file on this computer"},
  };
  for (const auto& c : cases) {
    auto got = models::pull_model({.path = c.path, .local_allowed = c.local}, models, source, sink);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message, c.error);
  }
  // The right extension over random bytes: the file is found, but its content is refused. What
  // follows the path in the message is left open.
  auto junk = models::pull_model({.path = (dir / "notes.gguf").string(), .local_allowed = true},
                                 models, source, sink);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message.starts_with((dir / "notes.gguf").string() + ": "))
      << junk.error().message;
  // None of the failures above may leave a tag, and a local path must not reach the hub.
  EXPECT_TRUE(tags().empty());
  EXPECT_TRUE(hub.requests().empty());

  auto added = models::pull_model({.path = "  " + file.string() + " ", .local_allowed = true},
                                  models, source, sink);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->name, "Model.Q8_0");
  EXPECT_EQ(tags(), std::vector<std::string>{"Model.Q8_0"});
}

TEST(PullProgress, ReportsAtMostFourTimesASecondAndAlwaysTheEnd) {
  std::vector<models::PullEvent> events;
  models::PullEvents sink = [&](models::PullEvent e) { events.push_back(std::move(e)); };
  // The empty last member means that nothing has been reported yet, so the very first call goes
  // out, with done at 1.
  models::PullReporter reporter{"hashing", &sink, {}};
  for (std::uint64_t done = 1; done <= 100000; ++done)
    models::report_pull_progress(reporter, done, true, 100000);
  ASSERT_GE(events.size(), 2u);
  // At four reports a second, 100 events would need about 25 seconds of looping, so the bound
  // leaves room for a slow machine.
  EXPECT_LT(events.size(), 100u);
  EXPECT_EQ(events.front().done, 1u);
  // The last call usually falls within a quarter second of the report before it, yet reaching the
  // total has to be reported.
  EXPECT_EQ(events.back().done, 100000u);
  EXPECT_EQ(events.back().total, 100000u);
  EXPECT_EQ(events.back().stage, "hashing");
}
