// The helper of a running `serve`: its key kept in the credential store with only its hint shown,
// its mode and monthly limit, the commands run on its advice, and questions answered by the
// stand-in worker package as real child processes, each costing one line of the usage log.
#include <fmt/format.h>

#include <future>

#include "serve_fixture.hpp"

namespace tavrin::assistant_system {
namespace {

class HelperOnServe : public OnServe {
 protected:
  static std::string key() { return "sk-ant-" + std::string(36, 'k') + "Tail"; }
  static void keep_key() {
    ASSERT_EQ(post("/helper/v1/key", Json{{"key", key()}}.dump()).status, 200u);
  }
  static fs::path usage_log() { return data() / "helper" / "usage.jsonl"; }
  static Answer ask(const std::string& question) {
    return post("/helper/v1/ask", Json{{"question", question}, {"turns", Json::array()}}.dump());
  }
  static Json secret_uses() {
    const Json index = Json::parse(read_all(data() / "secrets.json"), nullptr, false);
    return index.is_object() && index.contains("_uses") ? index["_uses"] : Json::array();
  }
};

TEST_F(HelperOnServe, KeyModeLimitAndCommands) {
  // A fresh device.
  Answer fresh = get("/helper/v1");
  ASSERT_EQ(fresh.status, 200u) << fresh.body;
  EXPECT_EQ(fresh.json(),
            Json({{"key", false}, {"hint", nullptr}, {"work", true}, {"mode", "ask"}}));
  EXPECT_EQ(
      get("/helper/v1/history").json(),
      Json({{"month", 0}, {"limit", 0}, {"asked", Json::array()}, {"commands", Json::array()}}));

  // Keys of the wrong form are refused and nothing is kept.
  const std::string refused = "that does not look like an Anthropic key (sk-ant-\u2026)";
  for (const std::string& bad :
       {"sk-ant-" + std::string(32, 'a'), "sk-ant-" + std::string(294, 'a'),
        "sk-ant-" + std::string(20, 'a') + "." + std::string(20, 'a')}) {
    SCOPED_TRACE(bad.size());
    EXPECT_EQ(post("/helper/v1/key", Json{{"key", bad}}.dump()).error(), refused);
  }
  EXPECT_EQ(post("/helper/v1/key", R"({"key": 5})").error(), "give the key");
  EXPECT_EQ(get("/helper/v1").json()["key"], false);
  // One with blanks around it is kept trimmed: only its last four characters are shown.
  Answer kept = post("/helper/v1/key", Json{{"key", "  " + key() + "\n"}}.dump());
  ASSERT_EQ(kept.status, 200u) << kept.body;
  EXPECT_EQ(kept.json(), Json({{"key", true}}));
  Answer shown = get("/helper/v1");
  EXPECT_EQ(shown.json()["hint"], "Tail");
  EXPECT_EQ(shown.body.find(key()), std::string::npos);
  EXPECT_EQ(read_all(data() / "secrets.json").find(key()), std::string::npos);

  // The mode: exactly "advise" or "ask".
  const std::string no_sandbox =
      "the helper advises, or asks before each command; acting on its own needs the sandbox, "
      "which is not built yet";
  EXPECT_EQ(post("/helper/v1/mode", R"({"mode": "Advise"})").error(), no_sandbox);
  EXPECT_EQ(post("/helper/v1/mode", R"({"mode": "act"})").error(), no_sandbox);
  EXPECT_EQ(post("/helper/v1/mode", R"({"mode": null})").error(), "give the mode");
  EXPECT_EQ(post("/helper/v1/mode", R"(["advise"])").json(), Json({{"mode", "advise"}}));
  EXPECT_EQ(get("/helper/v1").json()["mode"], "advise");
  EXPECT_EQ(read_all(data() / "helper" / "mode"), "advise");

  // The limit: a whole number of tokens.
  for (const char* bad : {R"({"tokens": -5})", R"({"tokens": 1.5})", R"({"tokens": "7"})", "{}"})
    EXPECT_EQ(post("/helper/v1/limit", bad).error(), "give the limit in tokens") << bad;
  EXPECT_EQ(post("/helper/v1/limit", R"({"tokens": 1000})").json(), Json({{"limit", 1000}}));
  EXPECT_EQ(get("/helper/v1/history").json()["limit"], 1000);
  EXPECT_EQ(post("/helper/v1/limit", R"({"tokens": 0})").json(), Json({{"limit", 0}}));

  // A command run on the helper's advice.
  EXPECT_EQ(post("/helper/v1/ran", R"({"risk": "read"})").error(), "give the command");
  EXPECT_EQ(post("/helper/v1/ran", R"({"command": "df -h", "risk": null})").error(),
            "give the command");
  EXPECT_EQ(post("/helper/v1/ran", R"({"command": "d\r\nf", "risk": "Danger"})").json(),
            Json({{"kept", true}}));
  EXPECT_EQ(post("/helper/v1/ran", R"(["rm x", "danger", true])").status, 200u);
  const Json commands = get("/helper/v1/history").json()["commands"];
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["command"], "rm x");
  EXPECT_EQ(commands[0]["risk"], "danger");
  EXPECT_EQ(commands[0]["edited"], true);
  EXPECT_EQ(commands[1]["command"], "df");
  EXPECT_EQ(commands[1]["risk"], "change");
  EXPECT_EQ(commands[1]["edited"], false);
  EXPECT_TRUE(commands[1]["where"].is_string());
  EXPECT_TRUE(commands[1]["at"].is_number_integer());

  // Forgotten: the store and the old file.
  write_file(data() / "helper" / "anthropic.key", "old");
  EXPECT_EQ(del("/helper/v1/key").json(), Json({{"key", false}}));
  EXPECT_EQ(get("/helper/v1").json()["key"], false);
  EXPECT_FALSE(fs::exists(data() / "helper" / "anthropic.key"));

  // Only this device's own page is answered.
  using Call = std::pair<http::verb, std::string>;
  for (const auto& [method, target] :
       {Call{http::verb::get, "/helper/v1"}, Call{http::verb::post, "/helper/v1/ask"},
        Call{http::verb::post, "/helper/v1/mode"}}) {
    Answer other = from_elsewhere(method, target, R"({"mode": "ask"})");
    EXPECT_EQ(other.status, 403u) << target;
    EXPECT_EQ(other.body, "") << target;
  }
  EXPECT_EQ(read_all(data() / "helper" / "mode"), "advise");
}

TEST_F(HelperOnServe, AQuestionIsAnsweredThroughTheWorker) {
  keep_key();
  const std::size_t before = json_lines(usage_log()).size();
  Answer answered = ask("how full is my disk?");
  ASSERT_EQ(answered.status, 200u) << answered.body;
  const Json a = answered.json();
  EXPECT_EQ(a["event"], "answered");
  EXPECT_EQ(a["saw"]["key_length"], key().size());
  EXPECT_EQ(a["saw"]["key_end"], "Tail");
  EXPECT_EQ(a["saw"]["tools"], (data() / "helper" / "tools.json").string());
  EXPECT_EQ(a["saw"]["mode"], "ask");
  EXPECT_EQ(a["saw"]["api"], "http://" + node_->api());
  // The answer is passed on whole, its keys in order.
  EXPECT_EQ(answered.body, a.dump());

  const auto lines = json_lines(usage_log());
  ASSERT_EQ(lines.size(), before + 1);
  const Json& record = lines.back();
  EXPECT_EQ(record["question"], "how full is my disk?");
  EXPECT_EQ(record["input"], 10 + 20);
  EXPECT_EQ(record["output"], 5);
  EXPECT_EQ(record["model"], "stand-in-model");
  EXPECT_EQ(record["proposals"], 1);
  EXPECT_EQ(record["looked"], Json::array());
  EXPECT_FALSE(record.contains("failed"));
  EXPECT_TRUE(secret_uses().dump().find("the helper's question") != std::string::npos);

  // The limit refuses once the month's use has reached it, and a limit above lets questions in.
  const Json month = get("/helper/v1/history").json()["month"];
  ASSERT_GT(month.get<std::uint64_t>(), 0u);
  ASSERT_EQ(post("/helper/v1/limit", Json{{"tokens", month}}.dump()).status, 200u);
  EXPECT_EQ(ask("more?").error(),
            "this month's limit of the helper is reached: raise it on the Helper page");
  ASSERT_EQ(
      post("/helper/v1/limit", Json{{"tokens", month.get<std::uint64_t>() + 1}}.dump()).status,
      200u);
  EXPECT_EQ(ask("more?").status, 200u);
  ASSERT_EQ(post("/helper/v1/limit", R"({"tokens": 0})").status, 200u);
  EXPECT_EQ(json_lines(usage_log()).size(), before + 2);
}

TEST_F(HelperOnServe, WithoutAKeyOrWithoutTheWorker) {
  ASSERT_EQ(del("/helper/v1/key").status, 200u);
  const std::size_t uses = secret_uses().size();
  EXPECT_EQ(ask("hello").error(), "no Anthropic key: add yours in the helper");
  EXPECT_EQ(secret_uses().size(), uses);

  keep_key();
  node_->unlink_package();
  Answer missing = ask("hello");
  EXPECT_EQ(missing.status, 503u);
  EXPECT_EQ(missing.error(), "the training environment is not installed on this computer");
  const Json used = secret_uses();
  ASSERT_GT(used.size(), uses);
  EXPECT_NE(used.dump().find("the helper's question"), std::string::npos);
  EXPECT_EQ(get("/helper/v1").json()["work"], false);
  node_->link_package();
}

TEST_F(HelperOnServe, FailedAnswersAndWhatTheyCost) {
  keep_key();
  const std::size_t before = json_lines(usage_log()).size();
  const Json failed = {{"event", "failed"},
                       {"text", "the model is busy"},
                       {"usage", {{"input", 10}, {"output", 5}}}};
  scenario({{"helper", {{{"line", failed}}}}});
  Answer busy = ask("a question of the person");
  EXPECT_EQ(busy.status, 502u);
  EXPECT_EQ(busy.error(), "the model is busy");
  auto lines = json_lines(usage_log());
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back(), Json({{"at", lines.back()["at"]},
                                {"failed", true},
                                {"input", 10},
                                {"model", nullptr},
                                {"output", 5},
                                {"proposals", 0},
                                {"question", "a question of the person"}}));

  // A failure that cost nothing, an answer that is no JSON and one that never comes.
  Json free = failed;
  free.erase("text");
  free["usage"] = {{"input", 0}, {"output", 0}};
  scenario({{"helper", {{{"line", free}}}}});
  EXPECT_EQ(ask("q").error(), "the helper did not answer");
  scenario({{"helper", {{{"raw", "not json"}}}}});
  EXPECT_EQ(ask("q").error(), "the helper did not answer");
  EXPECT_EQ(json_lines(usage_log()).size(), before + 1);

  // A question of 300 characters is kept as its first 120; an answer without usage adds nothing.
  const Json bare = {{"event", "answered"}};
  scenario({{"helper", {{{"line", bare}}}}});
  const std::string long_question = std::string(150, 'a') + std::string(150, 'b');
  const Answer bare_answer = ask(long_question);
  ASSERT_EQ(bare_answer.status, 200u) << bare_answer.body;
  lines = json_lines(usage_log());
  EXPECT_EQ(lines.back()["question"], std::string(120, 'a'));
  EXPECT_TRUE(lines.back()["input"].is_null());
  EXPECT_TRUE(lines.back()["looked"].is_null());
  EXPECT_EQ(lines.back()["proposals"], 0);

  // A worker that ends without reading the conversation (no scenario reads it) is judged by what
  // it said alone: a conversation larger than a pipe holds always meets its closed input.
  const std::string unread(1 << 20, 'u');
  const Answer unread_answer = ask(unread);
  ASSERT_EQ(unread_answer.status, 200u) << unread_answer.body;
  EXPECT_EQ(json_lines(usage_log()).size(), lines.size() + 1);
  scenario({{"helper", {{{"raw", "not json"}}}}});
  EXPECT_EQ(ask(unread).error(), "the helper did not answer");
}

TEST_F(HelperOnServe, TheConversationsSizeIsBounded) {
  keep_key();
  // Exactly 4 MiB goes to the worker; one byte more is refused before the worker is asked.
  const std::string head = R"({"question": "big", "pad": ")";
  const std::string tail = R"("})";
  const std::string exact = head + std::string(4'194'304 - head.size() - tail.size(), 'x') + tail;
  Answer taken = post("/helper/v1/ask", exact);
  ASSERT_EQ(taken.status, 200u) << taken.error();
  EXPECT_EQ(taken.json()["saw"]["bytes"], 4'194'304);
  Answer refused = post("/helper/v1/ask", exact + " ");
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.error(), "the conversation is too long: start a new one");
  // A body that is not JSON still goes to the worker, with no question recorded.
  Answer odd = post("/helper/v1/ask", "just words");
  ASSERT_EQ(odd.status, 200u) << odd.body;
  EXPECT_EQ(json_lines(usage_log()).back()["question"], "");
}

TEST_F(HelperOnServe, QuestionsAtOnceLeaveWholeLines) {
  keep_key();
  const std::size_t before = json_lines(usage_log()).size();
  std::vector<std::future<Answer>> asked;
  for (int i = 0; i < 20; ++i)
    asked.push_back(std::async(std::launch::async, [i] {
      return ask(fmt::format("question {} {}", i, std::string(2000, 'q')));
    }));
  for (auto& a : asked) EXPECT_EQ(a.get().status, 200u);
  const std::string log = read_all(usage_log());
  std::size_t lines = 0, whole = 0;
  for (std::size_t at = 0; at < log.size();) {
    const auto end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the log does not end with a line feed";
    ++lines;
    if (!Json::parse(log.substr(at, end - at), nullptr, false).is_discarded()) ++whole;
    at = end + 1;
  }
  EXPECT_EQ(lines, before + 20);
  EXPECT_EQ(whole, lines);
}

TEST_F(HelperOnServe, TheHistoryIsTheNewest200NewestFirst) {
  std::string log;
  for (int i = 0; i < 250; ++i)
    log +=
        Json{{"at", i}, {"input", 1}, {"output", 1}, {"question", std::to_string(i)}}.dump() + "\n";
  log += "not a record\n";
  write_file(usage_log(), log);
  const Json history = get("/helper/v1/history").json();
  ASSERT_EQ(history["asked"].size(), 200u);
  EXPECT_EQ(history["asked"][0]["question"], "249");
  EXPECT_EQ(history["asked"][199]["question"], "50");
  // Records of long ago are not this month's.
  EXPECT_EQ(history["month"], 0);
}

}  // namespace
}  // namespace tavrin::assistant_system
