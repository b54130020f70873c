// The node's routes that read the Hugging Face hub, run against the real hub at the node's own
// default address as a person runs them: `model pull` of a real repository's files (a download,
// its resumption and its skip once whole, and a file the hub does not have), a `serve` member's
// PullModel over the control API, and the licence lookup of real models. What the hub published
// of each file is read by the hub's own Python client. No GGUF repository is served to these
// machines: the files pulled are a real model's other files, downloaded and checked, and then
// refused by the store as no GGUF.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/test_support/connect_envelopes.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/python_env.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/v1/models.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::Program;

constexpr std::string_view kHub = "https://huggingface.co";
constexpr std::string_view kNoGguf = ": not a valid GGUF file: the file does not start with GGUF";

struct HubFile {
  std::string repo;
  std::string file;
};

// A file the hub keeps by its SHA-256, which it publishes; and a small one it keeps by its git id.
const HubFile kBySha{"google/flan-t5-small", "spiece.model"};
const HubFile kByGitId{"sentence-transformers/all-MiniLM-L6-v2", "config.json"};

struct Published {
  std::string etag;
  std::uint64_t size = 0;
  std::string sha256;  // of the bytes the hub's client downloaded
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_of(const fs::path& path) {
  Program sum("/usr/bin/sha256sum", {path.string()}, {"PATH=/usr/bin:/bin"});
  sum.finish();
  return sum.out.substr(0, 64);
}

// A length as the node's progress lines show it.
std::string shown(std::uint64_t bytes) {
  if (bytes >= 1'000'000) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
  return fmt::format("{:.0f} KB", static_cast<double>(bytes) / 1e3);
}

struct Ran {
  int code = -1;
  std::string out, err;
};

class RealHub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tmp_ = new test_support::TempFolder(); }
  static void TearDownTestSuite() {
    if (cluster_) cluster_->stop_all();
    delete cluster_;
    cluster_ = nullptr;
    published_.clear();
    delete tmp_;
    tmp_ = nullptr;
  }

  // What the hub published of `f`, asked once; none, with the test failed, when it could not be.
  static const Published* published(const HubFile& f) {
    if (auto at = published_.find(f.file); at != published_.end()) return &at->second;
    auto p = ask_published(f);
    if (!p) {
      ADD_FAILURE() << p.error();
      return nullptr;
    }
    return &published_.emplace(f.file, *p).first->second;
  }

  // A one-member cluster serving on loopback, made and started on first use; none, with the test
  // failed, when it did not start.
  static const test_support::ServeMember* member() {
    if (cluster_) return cluster_->members[0].serve ? &cluster_->members[0] : nullptr;
    test_support::ServeCluster::Settings settings;
    settings.node = TAVRIN_NODE_BIN;
    settings.folder = tmp_->path / "cluster";
    settings.env = test_support::member_env(settings.folder);
    settings.names = {"a"};
    cluster_ = new test_support::ServeCluster(std::move(settings));
    if (auto made = cluster_->make("Hub"); !made) {
      ADD_FAILURE() << made.message();
      return nullptr;
    }
    if (auto started = cluster_->serve(cluster_->members[0]); !started) {
      ADD_FAILURE() << started.message();
      cluster_->members[0].serve.reset();
      return nullptr;
    }
    return &cluster_->members[0];
  }

  // What the hub publishes of `f`, as its own client reads it; the reason when it could not ask.
  static std::expected<Published, std::string> ask_published(const HubFile& f) {
    auto python = test_support::python_program();
    if (!python) return std::unexpected(python.error());
    const fs::path cache = tmp_->path / "hub-client";
    // The hub's client takes its settings (HF_HUB_*) from the environment the tests were given.
    auto env = test_support::inherited_env((cache / "home").string());
    env.emplace_back("HF_HUB_DISABLE_TELEMETRY=1");
    Program ask(python->string(),
                {TAVRIN_SOURCE_DIR "/tests/system/hub/published.py", f.repo, f.file,
                 (cache / "files").string()},
                env);
    if (ask.finish(120s) != 0)
      return std::unexpected("the hub's client could not read " + f.repo + "/" + f.file + ": " +
                             ask.err);
    const Json j = Json::parse(ask.out, nullptr, false);
    if (!j.is_object()) return std::unexpected("the hub's client said: " + ask.out);
    return Published{j.value("etag", ""), j.value("size", std::uint64_t{0}), j.value("sha256", "")};
  }

  static Ran node(std::vector<std::string> args) {
    Program p(TAVRIN_NODE_BIN, std::move(args), test_support::member_env(tmp_->path));
    const int code = p.finish(120s);
    return {code, p.out, p.err};
  }

  static inline test_support::TempFolder* tmp_ = nullptr;
  static inline test_support::ServeCluster* cluster_ = nullptr;
  static inline std::map<std::string, Published> published_;
};

TEST_F(RealHub, ModelPullDownloadsAndChecksARealFileResumesItAndRefusesItAsNoGguf) {
  const fs::path data = tmp_->path / "pulls";
  const fs::path downloads = data / "downloads";
  // Whether the hub publishes a file's SHA-256 decides what the pull says of it.
  struct Case {
    HubFile f;
    bool sha_published;
  };
  for (const Case& c : {Case{kBySha, true}, Case{kByGitId, false}}) {
    SCOPED_TRACE(c.f.repo + "/" + c.f.file);
    const Published* found = published(c.f);
    ASSERT_NE(found, nullptr);
    const Published& p = *found;
    ASSERT_EQ(p.etag == p.sha256, c.sha_published) << p.etag;
    const fs::path kept = downloads / c.f.file;
    const std::string checked =
        c.sha_published ? kept.string() + " matches its published SHA-256.\n"
                        : fmt::format("{} \u2014 the source published no SHA-256; it is {}.\n",
                                      kept.string(), p.sha256);
    const Ran pulled = node({"--data", data.string(), "model", "pull", c.f.repo, c.f.file});
    EXPECT_EQ(pulled.code, 1) << pulled.out << pulled.err;
    EXPECT_TRUE(pulled.out.starts_with("Downloaded 0 KB of " + shown(p.size) + "\n")) << pulled.out;
    EXPECT_TRUE(pulled.out.ends_with("Downloaded " + shown(p.size) + " of " + shown(p.size) + "\n" +
                                     checked))
        << pulled.out;
    EXPECT_EQ(pulled.err, "tavrin-node: " + kept.string() + std::string(kNoGguf) + "\n");
    ASSERT_TRUE(fs::is_regular_file(kept));
    EXPECT_EQ(fs::file_size(kept), p.size);
    EXPECT_EQ(sha256_of(kept), p.sha256);
  }

  // A download cut off part way resumes with a range of the hub, and a whole file is not fetched
  // again; both are checked against the SHA-256 the hub published.
  const Published& p = *published(kBySha);
  const fs::path kept = downloads / kBySha.file;
  const fs::path part = downloads / (kBySha.file + ".part");
  fs::rename(kept, part);
  fs::resize_file(part, 300'000);
  const std::string matches = kept.string() + " matches its published SHA-256.\n";
  const Ran resumed = node({"--data", data.string(), "model", "pull", kBySha.repo, kBySha.file});
  EXPECT_EQ(resumed.code, 1) << resumed.err;
  EXPECT_TRUE(
      resumed.out.starts_with("Downloaded " + shown(300'000) + " of " + shown(p.size) + "\n"))
      << resumed.out;
  EXPECT_TRUE(resumed.out.ends_with(matches)) << resumed.out;
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(sha256_of(kept), p.sha256);
  const Ran again = node({"--data", data.string(), "model", "pull", kBySha.repo, kBySha.file});
  EXPECT_EQ(again.code, 1) << again.err;
  EXPECT_EQ(again.out, matches);
  EXPECT_EQ(again.err, "tavrin-node: " + kept.string() + std::string(kNoGguf) + "\n");

  // A file the repository does not have: the hub's answer, nothing kept.
  const Ran absent =
      node({"--data", data.string(), "model", "pull", kBySha.repo, "no-such-file.gguf"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_EQ(absent.out, "");
  EXPECT_EQ(absent.err, fmt::format("tavrin-node: {}/{}/resolve/main/no-such-file.gguf: 404 Not "
                                    "Found\n",
                                    kHub, kBySha.repo));
  EXPECT_FALSE(fs::exists(downloads / "no-such-file.gguf"));
  EXPECT_FALSE(fs::exists(downloads / "no-such-file.gguf.part"));
  EXPECT_EQ(node({"--data", data.string(), "model", "list"}).out,
            "No models on this device yet: tavrin-node model add <file.gguf>\n");
}

TEST_F(RealHub, AMembersPullStreamsTheDownloadThenRefusesTheFileAsNoGguf) {
  const test_support::ServeMember* member = RealHub::member();
  ASSERT_NE(member, nullptr);
  const test_support::ServeMember& m = *member;
  const Published* found = published(kBySha);
  ASSERT_NE(found, nullptr);
  const Published& p = *found;
  const fs::path in = tmp_->path / "pull.in", out = tmp_->path / "pull.out";
  {
    std::ofstream(in, std::ios::binary) << test_support::connect_envelope(
        Json{{"repo", kBySha.repo}, {"file", kBySha.file}}.dump());
  }
  Program curl("/usr/bin/curl",
               {"-sS", "-N", "--max-time", "120", "-o", out.string(), "-w", "%{http_code}", "-H",
                "Content-Type: application/connect+json", "--data-binary", "@" + in.string(),
                m.api_base() + "/tavrin.v1.ClusterService/PullModel"},
               {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(curl.finish(140s), 0) << curl.err;
  EXPECT_EQ(curl.out, "200");
  const auto steps = test_support::connect_envelopes(read_all(out));
  ASSERT_FALSE(steps.empty()) << read_all(out);

  // Progress of the download with the published size, up to its end; nothing added.
  std::uint64_t last_done = 0;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    EXPECT_EQ(steps[i].first, 0);
    auto step = v1::PullModelResponse::from_json(steps[i].second);
    ASSERT_TRUE(step.has_value()) << steps[i].second;
    ASSERT_TRUE(step->progress()) << steps[i].second;
    EXPECT_EQ(step->progress()->stage, "downloading");
    EXPECT_EQ(step->progress()->total_bytes, p.size);
    EXPECT_GE(step->progress()->done_bytes, last_done);
    last_done = step->progress()->done_bytes;
  }
  EXPECT_EQ(last_done, p.size);

  // The stream ends with the store's refusal of the file, which was kept whole and checked in the
  // store's downloads.
  const fs::path kept = m.data / "models" / "downloads" / kBySha.file;
  EXPECT_EQ(steps.back().first, 2);
  const Json end = Json::parse(steps.back().second, nullptr, false);
  EXPECT_EQ(
      end,
      (Json{{"error", {{"code", "internal"}, {"message", kept.string() + std::string(kNoGguf)}}}}))
      << steps.back().second;
  EXPECT_EQ(sha256_of(kept), p.sha256);
  EXPECT_EQ(fs::file_size(kept), p.size);
}

TEST_F(RealHub, AMemberTellsTheLicenceOfARealModel) {
  const test_support::ServeMember* m = member();
  ASSERT_NE(m, nullptr);
  for (const auto& [model, license] : std::vector<std::pair<std::string, std::string>>{
           {"HuggingFaceTB/SmolLM2-135M-Instruct", "apache-2.0"},
           {"openai-community/gpt2", "mit"}}) {
    SCOPED_TRACE(model);
    const auto answer =
        cluster_->http(*m, "/training/v1/license?model=" + model, std::nullopt, {}, 60s);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(Json::parse(answer.body, nullptr, false), (Json{{"model", model},
                                                              {"license", license},
                                                              {"license_name", nullptr},
                                                              {"license_link", nullptr},
                                                              {"gated", false}}))
        << answer.body;
  }
}

}  // namespace
}  // namespace tavrin
