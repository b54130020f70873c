// Real models of the hub through the system, checked against llama.cpp's own programs built from
// the same patched source with the library's settings (scripts/setup-llama-bench): three `serve`
// members made from the command line run SmolLM2-135M-Instruct as a ring with f16 frames between
// them and write llama-completion's greedy text for every prompt of the raw-completion route; the
// same model over a ring of `tavrin-node ring` processes with f8 frames is measured against that
// text; and the cluster's embeddings route gives llama-embedding's vectors of MiniLM, which rank a
// relevant sentence above an unrelated one.
#include <gtest/gtest.h>
#include <sched.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/python_env.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Json = nlohmann::json;
using test_support::Program;
using test_support::ServeCluster;

constexpr const char* kChatHub = "HuggingFaceTB/SmolLM2-135M-Instruct";
constexpr const char* kEmbedHub = "sentence-transformers/all-MiniLM-L6-v2";
// The names the models go into the store by (the file's name without its extension).
constexpr const char* kChatName = "smollm2-135m-instruct";
constexpr const char* kEmbedName = "all-minilm-l6-v2";
// SmolLM2 has 30 layers: the ring command's head holds the first third and the output head.
constexpr int kLayers = 30;
constexpr std::uint32_t kGenerate = 32;
const std::vector<std::string> kPrompts{
    "The capital of France is", "Water boils at a temperature of", "The three primary colors are",
    "Once upon a time, in a small village,"};

std::string engine_dir() { return TAVRIN_ENGINE_BIN_DIR; }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// llama.cpp's program `tool`, built for the flavour of the library that this processor's engine
// runs.
std::expected<fs::path, std::string> llama_tool(const std::string& tool) {
  Program setup(TAVRIN_SOURCE_DIR "/scripts/setup-llama-bench", {"cpu", tool},
                test_support::inherited_env());
  if (setup.finish(minutes(20)) != 0)
    return std::unexpected("building llama.cpp's " + tool + " failed: " + setup.err);
  std::fputs(setup.err.c_str(), stderr);
  return fs::path(trimmed(setup.out));
}

// The threads llama.cpp's programs take: two, or one where this process may run on one processor
// only. Its threads wait for each other spinning, so that a thread the machine's other work keeps
// waiting holds every step up: with one a processor on a machine busy with a build beside the
// tests, 32 tokens of this small model took past two minutes; with two they take well under a
// second. One more thread than there are processors slows every step down a hundredfold.
std::string processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return "1";
  return std::to_string(std::clamp(CPU_COUNT(&set), 1, 2));
}

// llama.cpp's greedy continuation of the raw `prompt` (temperature 0, no chat): llama-completion
// writes the prompt back from its tokens, then the answer, " [end of text]" when the model ended
// it, and an empty line.
std::expected<std::string, std::string> llama_greedy(const fs::path& completion,
                                                     const fs::path& model,
                                                     const std::string& prompt) {
  Program run(completion.string(),
              {"-m", model.string(), "-p", prompt, "-n", std::to_string(kGenerate), "--temp", "0",
               "-t", processors(), "-no-cnv", "--no-warmup", "--simple-io"},
              test_support::inherited_env());
  if (run.finish(minutes(2)) != 0) return std::unexpected("llama-completion failed: " + run.err);
  std::string text = run.out;
  if (!text.starts_with(prompt) || !text.ends_with("\n\n"))
    return std::unexpected("llama-completion wrote the prompt otherwise: " + text);
  text = text.substr(prompt.size(), text.size() - prompt.size() - 2);
  if (text.ends_with(" [end of text]\n")) text.resize(text.size() - 15);
  return text;
}

// The tokens of `reference` (the answer to `prompt`) that lie wholly before the first byte where
// `text` differs from it, and all of the answer's tokens, as the model's tokenizer cuts the two
// written one after the other.
struct Kept {
  std::size_t before = 0, of = 0;
};
Kept tokens_kept(engine_host::EngineHandle& engine, std::uint32_t shard, const std::string& prompt,
                 const std::string& reference, const std::string& text) {
  const auto differs =
      std::mismatch(reference.begin(), reference.end(), text.begin(), text.end()).first;
  const std::size_t same = prompt.size() + static_cast<std::size_t>(differs - reference.begin());
  Kept kept;
  auto tokens = engine_host::tokenize(engine, shard, prompt + reference, true);
  EXPECT_TRUE(tokens) << tokens.error().display();
  if (!tokens) return kept;
  std::size_t end = 0;
  for (std::int32_t t : *tokens) {
    auto piece = engine_host::token_piece(engine, shard, t);
    EXPECT_TRUE(piece) << piece.error().display();
    if (!piece) return kept;
    end += piece->bytes.size();
    if (end <= prompt.size()) continue;
    ++kept.of;
    if (end <= same) ++kept.before;
  }
  return kept;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// The vectors of an OpenAI-style list of embeddings, in its order; none for another answer.
std::vector<std::vector<float>> vectors_of(const Json& list) {
  std::vector<std::vector<float>> out;
  if (!list.is_object() || !list.contains("data") || !list.at("data").is_array()) return out;
  for (const auto& item : list.at("data"))
    if (item.is_object() && item.contains("embedding") && item.at("embedding").is_array())
      out.push_back(item.at("embedding").get<std::vector<float>>());
  return out;
}

class RealModels : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    auto chat = test_support::hub_model(kChatHub, "f16");
    ASSERT_TRUE(chat) << chat.error();
    auto embed = test_support::hub_model(kEmbedHub, "f16");
    ASSERT_TRUE(embed) << embed.error();
    // Under the names the store gives them: files of their own (the store runs no model from a
    // link), hard links where the cache lies on the same file system.
    for (const auto& [from, to] :
         {std::pair{*chat, chat_model()}, std::pair{*embed, embed_model()}}) {
      std::error_code linked;
      fs::create_hard_link(from, to, linked);
      if (linked) fs::copy_file(from, to);
    }
  }

  static void TearDownTestSuite() {
    if (cluster_) cluster_->stop_all();
    delete cluster_;
    cluster_ = nullptr;
    delete references_;
    references_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }

  static fs::path chat_model() { return *tmp_ / (std::string(kChatName) + ".gguf"); }
  static fs::path embed_model() { return *tmp_ / (std::string(kEmbedName) + ".gguf"); }

  // llama.cpp's answers to the prompts; none when it gave none (the test has failed then).
  static const std::vector<std::string>* references() {
    if (references_) return references_;
    const auto started = steady_clock::now();
    auto completion = llama_tool("llama-completion");
    EXPECT_TRUE(completion) << completion.error();
    if (!completion) return nullptr;
    auto texts = std::make_unique<std::vector<std::string>>();
    for (const auto& prompt : kPrompts) {
      auto text = llama_greedy(*completion, chat_model(), prompt);
      EXPECT_TRUE(text) << text.error();
      if (!text) return nullptr;
      texts->push_back(*text);
    }
    std::fprintf(
        stderr, "llama.cpp's answers took %lld ms\n",
        static_cast<long long>(duration_cast<milliseconds>(steady_clock::now() - started).count()));
    references_ = texts.release();
    return references_;
  }

  // Three members holding both models on the first, the chat model run on all three; made on
  // first use and kept for the program's other tests.
  static ServeCluster* cluster() {
    if (cluster_ || cluster_failed_) return cluster_;
    cluster_failed_ = true;
    const auto started = steady_clock::now();
    ServeCluster::Settings settings;
    settings.node = TAVRIN_NODE_BIN;
    settings.folder = tmp_->path / "cluster";
    fs::create_directories(settings.folder);
    settings.env = test_support::member_env(settings.folder,
                                            {"TAVRIN_ENGINE=" + engine_dir() + "/tavrin-engine"});
    auto made = std::make_unique<ServeCluster>(std::move(settings));
    const Json question{
        {"model", kChatName},
        {"messages", Json::array({Json{{"role", "user"}, {"content", "Say hello."}}})},
        {"max_tokens", 4}};
    const auto failed = [](const ::testing::AssertionResult& r) {
      if (!r) ADD_FAILURE() << r.message();
      return !r;
    };
    if (failed(made->make("Real models")) || failed(made->add_model(chat_model())) ||
        failed(made->add_model(embed_model())) || failed(made->serve_all()))
      return nullptr;
    for (const auto& m : made->members)
      if (!made->set_budget(m, std::uint64_t{1} << 30, 2)) {
        ADD_FAILURE() << m.name << " refused its budget";
        return nullptr;
      }
    if (failed(made->run_on_every_member(kChatName, question.dump()))) return nullptr;
    std::fprintf(
        stderr, "the cluster ran the model after %lld ms\n",
        static_cast<long long>(duration_cast<milliseconds>(steady_clock::now() - started).count()));
    cluster_failed_ = false;
    cluster_ = made.release();
    return cluster_;
  }

  static test_support::TempFolder* tmp_;
  static std::vector<std::string>* references_;
  static ServeCluster* cluster_;
  static bool cluster_failed_;
};

test_support::TempFolder* RealModels::tmp_ = nullptr;
std::vector<std::string>* RealModels::references_ = nullptr;
ServeCluster* RealModels::cluster_ = nullptr;
bool RealModels::cluster_failed_ = false;

// The raw prompt is tokenized as llama-completion tokenizes it (SmolLM2 adds no BOS), and the
// answer is greedy (temperature 0): every answer is llama.cpp's, byte for byte.
TEST_F(RealModels, ThreeServeMembersWriteLlamaCppsGreedyText) {
  const auto* want = references();
  ASSERT_NE(want, nullptr);
  ServeCluster* c = cluster();
  ASSERT_NE(c, nullptr);
  for (std::size_t i = 0; i < kPrompts.size(); ++i) {
    SCOPED_TRACE(kPrompts[i]);
    const Json body{{"model", kChatName},
                    {"prompt", kPrompts[i]},
                    {"max_tokens", kGenerate},
                    {"temperature", 0}};
    const auto answer = c->http(c->members[0], "/v1/completions", body.dump());
    ASSERT_EQ(answer.status, 200) << answer.body << c->tails();
    const Json read = Json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(read.is_object()) << answer.body;
    EXPECT_EQ(read.value("/choices/0/text"_json_pointer, std::string()), (*want)[i]) << answer.body;
  }
}

// 8-bit frames round every hidden state twice a token: the answers drift from llama.cpp's, by how
// much is measured and told. The ring command chooses the frames' type (the service's rings take
// f16).
TEST_F(RealModels, EightBitFramesKeepTheStartOfLlamaCppsText) {
  const auto* want = references();
  ASSERT_NE(want, nullptr);
  const fs::path dir = tmp_->path / "f8";
  fs::create_directories(dir);
  const std::vector<std::string> env =
      test_support::member_env(dir, {"TAVRIN_ENGINE=" + engine_dir() + "/tavrin-engine"});
  struct Node {
    std::string name, id, address;
  };
  auto node = [&](const std::string& name) {
    Program id(TAVRIN_NODE_BIN,
               {"--data", (dir / name).string(), "id", "--key", (dir / (name + ".key")).string()},
               env);
    EXPECT_EQ(id.finish(seconds(30)), 0) << id.err;
    return Node{name, trimmed(id.out),
                "127.0.0.1:" + std::to_string(test_support::free_loopback_port(false))};
  };
  const Node h = node("head"), a = node("a"), b = node("b");
  auto ring = [&](const Node& self, const std::string& layers, const Node& next, const Node& prev,
                  std::vector<std::string> more) {
    std::vector<std::string> args{"--data", (dir / self.name).string(), "ring"};
    for (const auto& [option, value] : std::vector<std::pair<std::string, std::string>>{
             {"--model", chat_model().string()},
             {"--layers", layers},
             {"--key", (dir / (self.name + ".key")).string()},
             {"--listen", self.address},
             {"--next", next.id + "@" + next.address},
             {"--prev", prev.id},
             {"--wire", "f8"},
             {"--threads", "1"},
             {"--max-tokens", "512"}})
      args.insert(args.end(), {option, value});
    args.insert(args.end(), more.begin(), more.end());
    return Program(TAVRIN_NODE_BIN, std::move(args), env);
  };
  const std::string third = std::to_string(kLayers / 3),
                    two_thirds = std::to_string(2 * kLayers / 3);
  Program pa = ring(a, third + ":" + two_thirds, b, h, {});
  Program pb = ring(b, two_thirds + ":" + std::to_string(kLayers), h, a, {});
  auto loaded = [](Program& p) {
    return p.wait_until([&] { return p.err.find(" loaded on ") != std::string::npos; },
                        seconds(120));
  };
  ASSERT_TRUE(loaded(pa)) << pa.err;
  ASSERT_TRUE(loaded(pb)) << pb.err;

  // The tokenizer of the model, to count the answers' tokens.
  auto engine = engine_host::start_engine(
      engine_host::choose_engine_build(fs::path(engine_dir()) / "tavrin-engine").string(), 1 << 20);
  ASSERT_TRUE(engine) << engine.error().display();
  engine_host::LoadOptions window;
  window.path = chat_model().string();
  window.layer_start = 0;
  window.layer_end = 1;
  window.max_tokens = 64;
  auto shard = engine_host::load_shard(*engine, window);
  ASSERT_TRUE(shard) << shard.error().display();

  std::size_t identical = 0, before = 0, of = 0;
  for (std::size_t i = 0; i < kPrompts.size(); ++i) {
    SCOPED_TRACE(kPrompts[i]);
    Program head =
        ring(h, "0:" + third + "," + std::to_string(kLayers) + ":" + std::to_string(kLayers + 1), a,
             b, {"--prompt", kPrompts[i], "--generate", std::to_string(kGenerate)});
    ASSERT_EQ(head.finish(minutes(2)), 0) << head.err << "\nnode a:\n"
                                          << pa.err << "\nnode b:\n"
                                          << pb.err;
    const std::string text = trimmed(head.out);
    const std::string& reference = (*want)[i];
    const Kept kept = tokens_kept(*engine, shard->id, kPrompts[i], reference, text);
    identical += text == reference;
    before += kept.before;
    of += kept.of;
    std::fprintf(stderr, "f8 frames: %zu of %zu tokens before the first difference: %s\n",
                 kept.before, kept.of, Json(text).dump().c_str());
    // A token lost in the frames' coding would change the answer from its first token on.
    EXPECT_GE(kept.before, 1u) << text;
    pa.pump_now();
    pb.pump_now();
  }
  std::fprintf(stderr,
               "f8 frames against llama.cpp: %zu of %zu answers identical, %zu of %zu tokens "
               "(%.0f%%) before the first difference\n",
               identical, kPrompts.size(), before, of,
               of ? 100.0 * static_cast<double>(before) / static_cast<double>(of) : 0.0);
  EXPECT_TRUE(pa.running() && pb.running()) << pa.err << pb.err;
  (void)engine_host::shutdown(std::move(*engine));
}

// MiniLM pools by the mean and the route gives unit vectors, as llama-embedding does with its
// Euclidean normalisation.
TEST_F(RealModels, EmbeddingsAreLlamaCppsAndRankTheRelevantSentenceFirst) {
  auto tool = llama_tool("llama-embedding");
  ASSERT_TRUE(tool) << tool.error();
  ServeCluster* c = cluster();
  ASSERT_NE(c, nullptr);
  const std::vector<std::string> texts{"How do plants make their food?",
                                       "Plants turn sunlight, water and air into sugar.",
                                       "The train leaves the station at noon."};
  std::string lines;
  for (const auto& t : texts) lines += (lines.empty() ? "" : "\n") + t;
  Program reference(tool->string(),
                    {"-m", embed_model().string(), "--embd-output-format", "json",
                     "--embd-normalize", "2", "-t", processors(), "-p", lines},
                    test_support::inherited_env());
  ASSERT_EQ(reference.finish(minutes(2)), 0) << reference.err;
  const auto want = vectors_of(Json::parse(reference.out, nullptr, false));
  ASSERT_EQ(want.size(), texts.size()) << reference.out;

  const Json body{{"model", kEmbedName}, {"input", texts}};
  const auto answer = c->http(c->members[0], "/v1/embeddings", body.dump());
  ASSERT_EQ(answer.status, 200) << answer.body << c->tails();
  const auto got = vectors_of(Json::parse(answer.body, nullptr, false));
  ASSERT_EQ(got.size(), texts.size()) << answer.body;
  double least = 1;
  float most = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    ASSERT_EQ(got[i].size(), want[i].size());
    for (std::size_t k = 0; k < got[i].size(); ++k)
      most = std::max(most, std::abs(got[i][k] - want[i][k]));
    least = std::min(least, cosine(got[i], want[i]));
  }
  std::fprintf(stderr, "against llama-embedding: cosine %.7f at least, %.2g apart at most\n", least,
               static_cast<double>(most));
  EXPECT_GT(least, 0.99999);
  EXPECT_LT(most, 1e-4f);
  const double relevant = cosine(got[0], got[1]), unrelated = cosine(got[0], got[2]);
  std::fprintf(stderr, "the question against the relevant sentence: %.3f, the unrelated: %.3f\n",
               relevant, unrelated);
  EXPECT_GT(relevant, unrelated + 0.2);
}

}  // namespace
}  // namespace tavrin
