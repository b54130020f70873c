// Rings of `tavrin-node ring` processes on loopback, over real QUIC links and real engines on a
// small model: three nodes answer with the greedy text of the whole model in one engine, for every
// element type of the hidden-state frames (8-bit frames: of one engine with the same rounding
// between the windows); parallel prompts each get their whole answer; any node without a replica
// killed in the middle of an answer ends the head's request with an error in seconds, never a hang;
// a middle node killed with a replica standing by leaves the answer whole, whether it follows the
// head or not. Raw fork, exec and kill: the test starts node processes, reads the ports they bound,
// kills them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/engine_host/build_choice.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/fixture/fixture.hpp"
#include "tavrin/protocol/f8.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int32_t kLayers = 6;
constexpr std::uint32_t kGenerate = 24;
const std::string kPrompt = "The quick brown fox jumps over the lazy dog";

std::string engine_path() {
  return tavrin::engine_host::choose_engine_build(fs::path(TAVRIN_ENGINE_BIN_DIR) / "tavrin-engine")
      .string();
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process with its standard output and error in files; killed and reaped when dropped.
class Process {
 public:
  Process(const std::vector<std::string>& args, const fs::path& out, const fs::path& err)
      : out_(out), err_(err) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // the environment is made before the fork: the child only redirects and executes
    std::vector<std::string> env{"TAVRIN_ENGINE=" + engine_path()};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "TAVRIN_ENGINE=", 14) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = ::open("/dev/null", O_RDONLY);
      if (o < 0 || e < 0 || n < 0) ::_exit(126);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    kill();
    wait(10s);
  }

  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
  }
  // The exit status (128 + signal for a signal death), or nothing when it runs past the limit.
  std::optional<int> wait(Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (pid_ > 0 && !status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else if (r < 0)
        status_ = -1;
      else if (Clock::now() >= end)
        break;
      else
        std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  bool running() { return !wait(0s); }
  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }
  // Waits until standard error holds `text`; false when the process ends or the limit passes first.
  bool wait_for_err(const std::string& text, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (err().find(text) != std::string::npos) return true;
      if (!running() || Clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  pid_t pid_ = -1;
  fs::path out_, err_;
  std::optional<int> status_;
};

// A node of a ring: its key (named by `key`; one key may serve in several rings at once), its
// data folder and its listening address. A node binds port 0 and says which port it got; only a
// head has its port set before it starts, since the node before it in the ring, started first,
// must be told where it listens.
struct Node {
  std::string name, key, id, address = "127.0.0.1:0";
};

// Waits for the line in which the node that `p` runs says where it listens, and takes that address
// for `n`; false when the node ended or said nothing in time.
bool listening(Node& n, Process& p) {
  const std::string said = "tavrin: node " + n.id + " listening on ";
  if (!p.wait_for_err(said, 60s)) {
    ADD_FAILURE() << "node " << n.name << " never said where it listens\n" << p.err();
    return false;
  }
  const std::string err = p.err();
  const auto from = err.find(said) + said.size();
  n.address = err.substr(from, err.find('\n', from) - from);
  return true;
}

// A greedy answer: its text and its token count.
struct Answer {
  std::string text;
  std::uint32_t prompt_tokens = 0, tokens = 0;
};

// The windows of the three-node ring, in ring order: the head's first window, the two nodes', and
// the head's output head.
const std::vector<std::pair<std::int32_t, std::int32_t>> kRingWindows{
    {0, 2}, {2, 4}, {4, kLayers}, {kLayers, kLayers + 1}};

// The temporary folder with the model and the nodes' keys.
struct World {
  tavrin::test_support::TempFolder dir;
  fs::path model = dir / "model.gguf";
  int runs = 0;

  // Small models of two layers for guessing drafts: one with the model's vocabulary, one without.
  fs::path draft_model = dir / "draft.gguf";
  fs::path foreign_draft = dir / "foreign-draft.gguf";

  World() {
    tavrin::fixture::ModelSpec s;
    s.n_layer = kLayers;
    s.seed = 23;
    auto w = tavrin::fixture::write_model(s, model);
    EXPECT_TRUE(w) << (w ? "" : w.error().message);
    s.n_layer = 2;
    s.seed = 29;
    w = tavrin::fixture::write_model(s, draft_model);
    EXPECT_TRUE(w) << (w ? "" : w.error().message);
    s.vocab = tavrin::fixture::vocab_dir() / "ggml-vocab-gpt-2.gguf";
    w = tavrin::fixture::write_model(s, foreign_draft);
    EXPECT_TRUE(w) << (w ? "" : w.error().message);
  }

  // The greedy answer of the model run by one engine: whole (wire ""), or with "f8" as the ring's
  // windows with the hidden states between them passed as the ring passes them: the engine's f32
  // output as 8-bit rows.
  const Answer& reference(const std::string& wire, std::uint32_t generate = kGenerate) {
    const std::string key = wire + "/" + std::to_string(generate);
    auto it = references.find(key);
    if (it == references.end())
      it = references.emplace(key, compute_reference(wire, generate)).first;
    return it->second;
  }
  std::map<std::string, Answer> references;

  Answer compute_reference(const std::string& wire, std::uint32_t generate) {
    using namespace tavrin::engine_host;
    Answer a;
    auto h = start_engine(engine_path(), 4 << 20);
    EXPECT_TRUE(h) << h.error().display();
    if (!h) return a;
    auto windows = wire == "f8" ? kRingWindows : decltype(kRingWindows){{0, kLayers + 1}};
    std::vector<EngineShard> shards;
    for (auto [first, end] : windows) {
      LoadOptions o;
      o.path = model.string();
      o.layer_start = first;
      o.layer_end = end;
      o.max_tokens = static_cast<std::int32_t>(generate + 64);
      auto shard = load_shard(*h, o);
      EXPECT_TRUE(shard) << shard.error().display();
      if (!shard) return a;
      EXPECT_TRUE(set_threads(*h, shard->id, 1));
      shards.push_back(*shard);
    }
    const DType type = DType::F32;
    auto sampler = new_sampler(*h, {});
    auto tokens = tokenize(*h, shards[0].id, kPrompt, true);
    EXPECT_TRUE(sampler && tokens);
    if (!sampler || !tokens) return a;
    a.prompt_tokens = static_cast<std::uint32_t>(tokens->size());
    std::vector<std::int32_t> input = *tokens;
    std::int32_t pos = 0;
    while (a.tokens < generate) {
      std::vector<std::uint8_t> hidden;
      EngineResult<EngineOutput> out =
          run(*h, shards[0], {.input = input, .request_id = 1, .position = pos, .output = type});
      for (std::size_t i = 1; out && i < shards.size(); ++i) {
        hidden.assign(out->data, out->data + out->bytes);
        {
          std::vector<float> values(hidden.size() / 4);
          std::memcpy(values.data(), hidden.data(), values.size() * 4);
          auto rows = tavrin::protocol::encode_f8_rows(values, out->width);
          auto back = tavrin::protocol::decode_f8_rows(rows, out->width);
          EXPECT_TRUE(back);
          hidden.resize(back->size() * 4);
          std::memcpy(hidden.data(), back->data(), hidden.size());
        }
        out = run(*h, shards[i],
                  {.input = HiddenInput{type, input.size(), hidden},
                   .request_id = 1,
                   .position = pos,
                   .output = type});
      }
      EXPECT_TRUE(out) << out.error().display();
      if (!out) return a;
      pos += static_cast<std::int32_t>(input.size());
      auto t = sample_logits(*h, *sampler, out->width, {out->data, out->bytes});
      EXPECT_TRUE(t);
      if (!t) return a;
      auto piece = token_piece(*h, shards[0].id, *t);
      EXPECT_TRUE(piece);
      if (!piece) return a;
      a.text.append(piece->bytes.begin(), piece->bytes.end());
      ++a.tokens;
      if (piece->end_of_generation) break;
      input = {*t};
    }
    return a;
  }

  // A node named `name` with the key `key`, made by `tavrin-node id` when new; a head gets a port
  // of its own, which no other test of this machine is handed while this one runs.
  Node node(const std::string& name, const std::string& key, bool head = false) {
    Node n{name, key, ""};
    if (head)
      n.address = "127.0.0.1:" + std::to_string(tavrin::test_support::free_loopback_port(false));
    auto& id = ids[key];
    if (id.empty()) {
      Process p({TAVRIN_NODE_BIN, "--data", (dir / key).string(), "id", "--key",
                 (dir / (key + ".key")).string()},
                dir / (key + ".id"), dir / (key + ".id.err"));
      EXPECT_EQ(p.wait(30s), 0) << p.err();
      id = p.out();
      while (!id.empty() && id.back() == '\n') id.pop_back();
      EXPECT_EQ(id.size(), 64u) << id;
    }
    n.id = id;
    return n;
  }
  std::map<std::string, std::string> ids;

  // Starts `tavrin-node ring` as `self` with the given windows, neighbours and extra options.
  std::unique_ptr<Process> ring(const Node& self, const std::string& layers, const Node& next,
                                const Node& prev, std::vector<std::string> extra) {
    const std::string tag = self.name + "-" + std::to_string(++runs);
    std::vector<std::string> args{TAVRIN_NODE_BIN,
                                  "--data",
                                  (dir / self.name).string(),
                                  "ring",
                                  "--model",
                                  model.string(),
                                  "--layers",
                                  layers,
                                  "--key",
                                  (dir / (self.key + ".key")).string(),
                                  "--listen",
                                  self.address,
                                  "--next",
                                  next.id + "@" + next.address,
                                  "--prev",
                                  prev.id,
                                  "--threads",
                                  "1",
                                  "--max-tokens",
                                  "4096"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(args, dir / (tag + ".out"), dir / (tag + ".err"));
  }
};

World& world() {
  static World w;
  return w;
}

std::string window(std::int32_t a, std::int32_t b) {
  return std::to_string(a) + ":" + std::to_string(b);
}

// Head H (0:2 and the output head), A (2:4), B (4:6): H -> A -> B -> H. B starts first, then A
// once B has said where it listens; ready() waits until they have loaded their windows.
struct ThreeNodes {
  std::string wire;
  Node h = world().node(wire + "-h", "h", true), a = world().node(wire + "-a", "a"),
       b = world().node(wire + "-b", "b");
  std::unique_ptr<Process> pb = world().ring(b, window(4, kLayers), h, a, {"--wire", wire});
  bool b_listens = listening(b, *pb);
  std::unique_ptr<Process> pa = world().ring(a, window(2, 4), b, h, {"--wire", wire});
  bool a_listens = listening(a, *pa);
  bool ready() {
    bool ok = b_listens && a_listens && pa->wait_for_err("tavrin: layers 2:4 loaded on ", 60s);
    EXPECT_TRUE(ok) << pa->err();
    ok = ok && pb->wait_for_err("tavrin: layers 4:" + std::to_string(kLayers) + " loaded on ", 60s);
    EXPECT_TRUE(ok) << pb->err();
    return ok;
  }
  std::string logs() const { return "\nnode a:\n" + pa->err() + "\nnode b:\n" + pb->err(); }
  std::unique_ptr<Process> head(const std::string& head_wire, std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--wire", head_wire, "--prompt", kPrompt});
    return world().ring(h, window(0, 2) + "," + window(kLayers, kLayers + 1), a, b, extra);
  }
};

std::string first_report(const Answer& a) {
  return "tavrin: " + std::to_string(a.prompt_tokens) + " prompt tokens, " +
         std::to_string(a.tokens) + " generated; first token after ";
}

}  // namespace

TEST(RingCommand, HeadHoldingTheWholeModelAnswersAlone) {
  auto& w = world();
  const Answer& whole = w.reference("");
  ASSERT_EQ(whole.tokens, kGenerate);
  Node h = w.node("whole", "h"), nowhere = w.node("nowhere", "a");
  nowhere.address = "127.0.0.1:9";  // never dialled: a head with every layer needs no ring
  auto p = w.ring(h, window(0, kLayers + 1), nowhere, nowhere,
                  {"--prompt", kPrompt, "--generate", std::to_string(kGenerate)});
  ASSERT_EQ(p->wait(60s), 0) << p->err();
  EXPECT_EQ(p->out(), whole.text + "\n");
  EXPECT_NE(p->err().find(first_report(whole)), std::string::npos) << p->err();
}

// Every element type of the frames: the ring's greedy answer is the whole model's. 8-bit frames
// lose enough to change the answer of this model after a few tokens: theirs is the answer of one
// engine running the same windows with the same 8-bit rows between them. The four rings run side by
// side.
TEST(RingCommand, ThreeNodesAnswerAsOneEngine) {
  auto& w = world();
  const std::vector<std::string> wires{"f16", "bf16", "f32", "f8"};
  std::vector<std::unique_ptr<ThreeNodes>> rings;
  for (const auto& wire : wires) rings.push_back(std::make_unique<ThreeNodes>(wire));
  std::vector<std::unique_ptr<Process>> heads;
  for (auto& ring : rings) {
    ASSERT_TRUE(ring->ready());
    heads.push_back(ring->head(ring->wire, {"--generate", std::to_string(kGenerate)}));
  }
  for (std::size_t i = 0; i < wires.size(); ++i) {
    SCOPED_TRACE("wire " + wires[i]);
    const Answer& expected = w.reference(wires[i] == "f8" ? "f8" : "");
    ASSERT_EQ(expected.tokens, kGenerate);
    ASSERT_EQ(heads[i]->wait(60s), 0) << heads[i]->err() << rings[i]->logs();
    EXPECT_EQ(heads[i]->out(), expected.text + "\n");
    EXPECT_NE(heads[i]->err().find(first_report(expected)), std::string::npos) << heads[i]->err();
    EXPECT_TRUE(rings[i]->pa->running() && rings[i]->pb->running()) << rings[i]->logs();
  }
}

// A head that holds a window in the middle of the model as well: H (0:2, 4:5 and the output head)
// and A (2:4 and 5:6), H -> A -> H -> A -> H. The head runs the middle window on what comes back
// from A and passes its rows on again; the answer is the whole model's.
TEST(RingCommand, AHeadWithAMiddleWindowAnswersAsOneEngine) {
  auto& w = world();
  const Answer& expected = w.reference("");
  ASSERT_EQ(expected.tokens, kGenerate);
  Node h = w.node("middle-h", "h", true), a = w.node("middle-a", "a");
  auto pa = w.ring(a, window(2, 4) + "," + window(5, kLayers), h, h, {"--wire", "f16"});
  ASSERT_TRUE(listening(a, *pa));
  ASSERT_TRUE(pa->wait_for_err("tavrin: layers 5:" + std::to_string(kLayers) + " loaded on ", 60s))
      << pa->err();
  auto head =
      w.ring(h, window(0, 2) + "," + window(4, 5) + "," + window(kLayers, kLayers + 1), a, a,
             {"--wire", "f16", "--prompt", kPrompt, "--generate", std::to_string(kGenerate)});
  ASSERT_EQ(head->wait(60s), 0) << head->err() << "\nnode a:\n" << pa->err();
  EXPECT_EQ(head->out(), expected.text + "\n");
  EXPECT_TRUE(pa->running()) << pa->err();
}

TEST(RingCommand, ParallelPromptsEachGetTheirWholeAnswer) {
  auto& w = world();
  ThreeNodes ring{"f16"};
  ASSERT_TRUE(ring.ready());
  auto head = ring.head("f16", {"--generate", std::to_string(kGenerate), "--parallel", "3"});
  ASSERT_EQ(head->wait(60s), 0) << head->err() << ring.logs();
  EXPECT_EQ(head->out(), "");  // the answers are not shown, only counted
  const std::string together =
      "tavrin: 3 prompts at once, " + std::to_string(3 * w.reference("").tokens) + " tokens in ";
  EXPECT_NE(head->err().find(together), std::string::npos) << head->err();
}

// Four tokens guessed ahead, from what was said or by a small draft model of the same vocabulary,
// and checked by the ring in one round: the answer is still the whole model's greedy answer. A
// draft model of another vocabulary is refused before the head asks anything.
TEST(RingCommand, DraftsKeepTheGreedyAnswer) {
  auto& w = world();
  const Answer& expected = w.reference("");
  ASSERT_EQ(expected.tokens, kGenerate);
  ThreeNodes ring{"f16"};
  ASSERT_TRUE(ring.ready());
  const std::string generate = std::to_string(kGenerate);
  const std::vector<std::vector<std::string>> runs{
      {"--draft", "0"},
      {"--draft", "4"},
      {"--draft", "4", "--draft-model", w.draft_model.string()}};
  for (const auto& run : runs) {
    std::vector<std::string> extra = run;
    extra.insert(extra.end(), {"--generate", generate});
    auto head = ring.head("f16", extra);
    SCOPED_TRACE(run.back());
    ASSERT_EQ(head->wait(60s), 0) << head->err() << ring.logs();
    EXPECT_EQ(head->out(), expected.text + "\n");
    EXPECT_NE(head->err().find(first_report(expected)), std::string::npos) << head->err();
    if (run.size() > 2) {
      EXPECT_NE(head->err().find("tavrin: draft model " + w.draft_model.string() +
                                 " loaded (2 layers)\n"),
                std::string::npos)
          << head->err();
    }
  }
  auto refused =
      ring.head("f16", {"--draft-model", w.foreign_draft.string(), "--generate", generate});
  ASSERT_EQ(refused->wait(60s), 1) << refused->err();
  EXPECT_NE(
      refused->err().find(
          "tavrin-node: the draft model has 50257 tokens in its vocabulary, the model 32000\n"),
      std::string::npos)
      << refused->err();
  EXPECT_EQ(refused->out(), "");
  EXPECT_TRUE(ring.pa->running() && ring.pb->running()) << ring.logs();
}

std::string last_line_check(const std::string& err, const std::string& expected) {
  return err.size() >= expected.size() &&
                 err.compare(err.size() - expected.size(), expected.size(), expected) == 0
             ? ""
             : err;
}

// Waits until the head has written `bytes` of its answer; false when it ended first.
bool answer_under_way(Process& head, std::size_t bytes) {
  const auto until = Clock::now() + 60s;
  while (head.out().size() < bytes && head.running() && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  return head.running() && head.out().size() >= bytes;
}

// Kills the mirrored node once the head's answer is under way and its copies flow, then checks that
// the answer is the whole model's, no token lost or repeated, and that the replica took its place.
void kill_mirrored_node_mid_answer(Process& head, Process& mirrored, Process& replica,
                                   const Answer& expected,
                                   const std::function<std::string()>& logs) {
  ASSERT_TRUE(answer_under_way(head, 16)) << "the answer ended before the node was killed\n"
                                          << head.err() << logs();
  ASSERT_TRUE(mirrored.wait_for_err("tavrin: mirroring 1 window(s) to the replica", 5s)) << logs();
  mirrored.kill();
  const std::size_t before = head.out().size();
  ASSERT_EQ(head.wait(60s), 0) << head.err() << logs();
  EXPECT_LT(before, expected.text.size()) << "the answer was done before the node died";
  EXPECT_EQ(head.out(), expected.text + "\n") << head.err() << logs();
  EXPECT_NE(head.err().find(first_report(expected)), std::string::npos) << head.err();
  EXPECT_NE(replica.err().find("tavrin: this replica is now the live node for its windows"),
            std::string::npos)
      << logs();
}

// Any node without a replica that dies in the middle of an answer ends the head's request with
// the error of a ring without a stand-in and exit status 1, in seconds: the head's next node, which
// the head sees go, and the node after it, which only its own previous node sees go and tells of.
TEST(RingCommand, KilledNodeEndsTheAnswerWithAnError) {
  for (const std::string killed : {"a", "b"}) {
    SCOPED_TRACE("node " + killed + " killed");
    ThreeNodes ring{"f16"};
    ASSERT_TRUE(ring.ready());
    auto head = ring.head("f16", {"--generate", "3000"});
    ASSERT_TRUE(answer_under_way(*head, 8)) << "the answer ended before the node was killed\n"
                                            << head->err();
    (killed == "a" ? ring.pa : ring.pb)->kill();
    // The links give a silent neighbour up after 2 s; far less than this limit, far more than load
    // adds.
    auto status = head->wait(30s);
    ASSERT_TRUE(status) << "the head still waits after a node died\n" << head->err() << ring.logs();
    EXPECT_EQ(*status, 1) << head->err();
    EXPECT_EQ(
        last_line_check(head->err(),
                        "tavrin-node: the next node is gone and no replica stands in for it\n"),
        "")
        << ring.logs();
  }
}

// Head H (0:2 and the output head), A (2:4) mirrored to its replica R (2:4, mirror only), B (4:6).
// A dies by SIGKILL in the middle of an answer: the head gives every frame the ring has not
// answered to R, whose cache the copies kept at the same token, R carries the answer on through B,
// and the answer is the whole model's greedy one, no token lost or repeated.
TEST(RingCommand, ReplicaCarriesTheAnswerOnWhenTheMiddleNodeDies) {
  auto& w = world();
  constexpr std::uint32_t kLong = 120;
  const Answer& expected = w.reference("", kLong);
  ASSERT_GT(expected.tokens, 40u);
  Node h = w.node("t-h", "h", true), a = w.node("t-a", "a"), r = w.node("t-r", "r"),
       b = w.node("t-b", "b");
  const auto peer = [](const Node& n) { return n.id + "@" + n.address; };
  auto pb = w.ring(b, window(4, kLayers), h, a, {"--wire", "f32", "--prev", r.id});
  ASSERT_TRUE(listening(b, *pb));
  auto pr = w.ring(r, window(2, 4), b, a, {"--wire", "f32", "--mirror-only", "--prev", h.id});
  ASSERT_TRUE(listening(r, *pr));
  auto pa = w.ring(a, window(2, 4), b, h, {"--wire", "f32", "--replica", peer(r)});
  ASSERT_TRUE(listening(a, *pa));
  const auto logs = [&] {
    return "\nnode a:\n" + pa->err() + "\nreplica:\n" + pr->err() + "\nnode b:\n" + pb->err();
  };
  for (auto* p : {pa.get(), pr.get()})
    ASSERT_TRUE(p->wait_for_err("tavrin: layers 2:4 loaded on ", 60s)) << logs();
  ASSERT_TRUE(pb->wait_for_err("tavrin: layers 4:" + std::to_string(kLayers) + " loaded on ", 60s))
      << logs();
  // One token a step, as the whole model's answer was made: a drafted step checks its guesses in
  // one batch, whose sums round apart from one token at a time, and where this model's two best
  // tokens nearly tie the answers part (drafts keep the greedy answer in a test of their own).
  auto head = w.ring(h, window(0, 2) + "," + window(kLayers, kLayers + 1), a, b,
                     {"--wire", "f32", "--draft", "0", "--prompt", kPrompt, "--generate",
                      std::to_string(kLong), "--next-replica", peer(r)});
  kill_mirrored_node_mid_answer(*head, *pa, *pr, expected, logs);
  if (HasFatalFailure()) return;
  EXPECT_NE(head->err().find("tavrin: the replica of the next window took over"), std::string::npos)
      << head->err();
  EXPECT_TRUE(pr->running() && pb->running()) << logs();
}

// Head H (0:2 and the output head), A (2:4), B (4:6) mirrored to its replica R (4:6, mirror only).
// B dies by SIGKILL in the middle of an answer. The head's own next node stays, so the head sends
// nothing again: the frame that A wrote to B and B never passed on is A's to send again, to R,
// once A sees its link to B end. The answer is the whole model's greedy one.
TEST(RingCommand, ReplicaCarriesTheAnswerOnWhenANodeFurtherOnDies) {
  auto& w = world();
  constexpr std::uint32_t kLong = 120;
  const Answer& expected = w.reference("", kLong);
  ASSERT_GT(expected.tokens, 40u);
  Node h = w.node("f-h", "h", true), a = w.node("f-a", "a"), b = w.node("f-b", "b"),
       r = w.node("f-r", "r");
  const auto peer = [](const Node& n) { return n.id + "@" + n.address; };
  auto pr = w.ring(r, window(4, kLayers), h, b, {"--wire", "f32", "--mirror-only", "--prev", a.id});
  ASSERT_TRUE(listening(r, *pr));
  auto pb = w.ring(b, window(4, kLayers), h, a, {"--wire", "f32", "--replica", peer(r)});
  ASSERT_TRUE(listening(b, *pb));
  auto pa = w.ring(a, window(2, 4), b, h, {"--wire", "f32", "--next-replica", peer(r)});
  ASSERT_TRUE(listening(a, *pa));
  const auto logs = [&] {
    return "\nnode a:\n" + pa->err() + "\nnode b:\n" + pb->err() + "\nreplica:\n" + pr->err();
  };
  ASSERT_TRUE(pa->wait_for_err("tavrin: layers 2:4 loaded on ", 60s)) << logs();
  for (auto* p : {pb.get(), pr.get()})
    ASSERT_TRUE(p->wait_for_err("tavrin: layers 4:" + std::to_string(kLayers) + " loaded on ", 60s))
        << logs();
  auto head = w.ring(h, window(0, 2) + "," + window(kLayers, kLayers + 1), a, b,
                     {"--wire", "f32", "--draft", "0", "--prompt", kPrompt, "--generate",
                      std::to_string(kLong), "--prev", r.id});
  kill_mirrored_node_mid_answer(*head, *pb, *pr, expected, logs);
  if (HasFatalFailure()) return;
  EXPECT_NE(pa->err().find("tavrin: the replica of the next window took over"), std::string::npos)
      << logs();
  EXPECT_TRUE(pa->running() && pr->running()) << logs();
}
