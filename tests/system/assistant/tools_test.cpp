// The helper's tool servers on a running `serve`: a small command server that speaks JSON-RPC on
// its standard streams, added, checked through the stand-in worker package (its tools in "seen"),
// switched, checked again and removed; one that never answers; the refusals of the routes, the
// cap of 20, and two additions of one name at once.
#include <fmt/format.h>

#include <future>

#include "serve_fixture.hpp"
#include "tavrin/test_support/program.hpp"
#include "tool_server.hpp"

namespace tavrin::assistant_system {
namespace {

class ToolsOnServe : public OnServe {
 protected:
  static fs::path tools_file() { return data() / "helper" / "tools.json"; }
  // A tool server offering the tools listed in the file `offer`, one name a line.
  static std::string small_server(const fs::path& offer) {
    const fs::path script = tmp() / "server.py";
    write_file(script, kToolServer);
    return "python3 " + script.string() + " " + offer.string();
  }
  static Json added(const std::string& name, const std::string& command) {
    return Json{{"name", name}, {"command", command}};
  }
};

TEST_F(ToolsOnServe, ACommandServerAddedCheckedSwitchedAndRemoved) {
  // A fresh device has the defaults, and no file is made for them.
  Answer fresh = get("/helper/v1/tools");
  ASSERT_EQ(fresh.status, 200u) << fresh.body;
  EXPECT_EQ(fresh.json(), Json({{"own", {{"look", "on"}}}, {"servers", Json::array()}}));
  EXPECT_FALSE(fs::exists(tools_file()));

  const fs::path offer = tmp() / "offer.txt";
  write_file(offer, "disk\nmemory\n");
  Answer made = post("/helper/v1/tools", added("  Disk-tools_1 ", small_server(offer)).dump());
  ASSERT_EQ(made.status, 200u) << made.body;
  const Json server = made.json();
  EXPECT_EQ(server["name"], "Disk-tools_1");
  EXPECT_EQ(server["on"], true);
  EXPECT_EQ(server["url"], "");
  EXPECT_EQ(server["tools"], Json::object());
  EXPECT_TRUE(server["error"].is_null()) << server.dump();
  EXPECT_EQ(server["seen"], Json::parse(R"([{"description": "the disk tool", "name": "disk"},
                                            {"description": "the memory tool", "name": "memory"}])"));
  EXPECT_TRUE(server["checked"].is_number_integer());
  EXPECT_TRUE(server["added"].is_number_integer());
  EXPECT_EQ(get("/helper/v1/tools").json()["servers"], Json::array({server}));

  // Switched: the whole server, one tool (reported or not), and the helper's own reading.
  const std::string level = "/helper/v1/tools/Disk-tools_1/level";
  Json doc = post(level, R"({"on": false})").json();
  EXPECT_EQ(doc["servers"][0]["on"], false);
  doc = post(level, R"({"tool": "disk", "on": false})").json();
  doc = post(level, R"(["never-reported", true])").json();
  EXPECT_EQ(doc["servers"][0]["tools"], Json({{"disk", "off"}, {"never-reported", "on"}}));
  EXPECT_EQ(post(level, Json{{"tool", std::string(129, 't')}, {"on", true}}.dump()).error(),
            "no such tool");
  EXPECT_EQ(post(level, R"({"tool": "disk"})").error(), "say which tool and whether it is on");
  doc = post("/helper/v1/tools/tavrin/level", R"({"tool": "look", "on": false})").json();
  EXPECT_EQ(doc["own"], Json({{"look", "off"}}));
  EXPECT_EQ(doc["servers"][0]["tools"]["disk"], "off");
  for (const char* other : {R"({"tool": "write", "on": true})", R"({"on": true})"})
    EXPECT_EQ(post("/helper/v1/tools/tavrin/level", other).error(),
              "of Tavrin's own tools only reading is turned on or off here");
  EXPECT_EQ(post("/helper/v1/tools/nobody/level", R"({"on": true})").error(),
            "no such tool server");

  // Checked again: what the server offers now.
  write_file(offer, "disk\nnetwork\n");
  Answer again = post("/helper/v1/tools/Disk-tools_1/check");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(again.json()["seen"][1]["name"], "network");
  EXPECT_EQ(again.json()["tools"]["disk"], "off");
  EXPECT_EQ(get("/helper/v1/tools").json()["servers"][0]["seen"], again.json()["seen"]);
  EXPECT_EQ(post("/helper/v1/tools/nobody/check").error(), "no such tool server");

  // The file is what the helper's worker is pointed at: it looks at the servers that are on.
  ASSERT_EQ(post(level, R"({"on": true})").status, 200u);
  ASSERT_EQ(post("/helper/v1/key", Json{{"key", "sk-ant-" + std::string(40, 'k')}}.dump()).status,
            200u);
  Answer asked = post("/helper/v1/ask", R"({"question": "which tools?"})");
  ASSERT_EQ(asked.status, 200u) << asked.body;
  EXPECT_EQ(asked.json()["looked"], Json::array({"Disk-tools_1"}));

  // Removed, and a second removal finds nothing and leaves the file as it is.
  Answer removed = del("/helper/v1/tools/Disk-tools_1");
  ASSERT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(removed.json()["servers"], Json::array());
  const std::string file = read_all(tools_file());
  EXPECT_EQ(del("/helper/v1/tools/Disk-tools_1").error(), "no such tool server");
  EXPECT_EQ(read_all(tools_file()), file);
  EXPECT_EQ(Json::parse(file)["own"]["look"], "off");
}

TEST_F(ToolsOnServe, AServerAtAnAddressOfThisComputer) {
  // A small JSON-RPC server over HTTP on a free loopback port, which it prints once it listens.
  const fs::path script = tmp() / "http_server.py";
  write_file(script, R"(import http.server, json, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        m = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        body = b""
        if "id" in m:
            result = {"tools": [{"name": "web"}]} if m["method"] == "tools/list" else {}
            body = json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": result}).encode()
        self.send_response(200 if body else 202)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)");
  test_support::Program server("/usr/bin/python3", {script.string()}, node_->env());
  ASSERT_TRUE(server.wait_until([&] { return server.out.find('\n') != std::string::npos; }, 60s))
      << server.err;
  const std::string url =
      "http://127.0.0.1:" + server.out.substr(0, server.out.find('\n')) + "/mcp";
  Answer made = post("/helper/v1/tools", Json{{"name", "web"}, {"url", "  " + url + " "}}.dump());
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(made.json()["url"], url);
  EXPECT_EQ(made.json()["command"], "");
  EXPECT_EQ(made.json()["seen"], Json::parse(R"([{"name": "web"}])")) << made.body;
  EXPECT_EQ(del("/helper/v1/tools/web").status, 200u);
}

TEST_F(ToolsOnServe, AServerThatNeverAnswersIsGivenUp) {
  Answer made = post("/helper/v1/tools",
                     added("silent", "python3 -c 'import time; time.sleep(3600)'").dump());
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(made.json()["error"], "the server did not answer in 20 seconds");
  EXPECT_EQ(made.json()["seen"], Json::array());
  // The check's failure is kept with the server.
  EXPECT_EQ(get("/helper/v1/tools").json()["servers"][0]["error"],
            "the server did not answer in 20 seconds");
  EXPECT_EQ(del("/helper/v1/tools/silent").status, 200u);
}

TEST_F(ToolsOnServe, RefusalsWriteNothing) {
  const std::string name_refused = "a name of letters, digits, - and _, 32 at most";
  const std::string either = "give either the command that starts the server or its address";
  struct Case {
    Json body;
    std::string error;
  };
  const Case cases[] = {
      {Json{{"name", std::string(33, 'n')}, {"command", "x"}}, name_refused},
      {Json{{"name", "tavrin"}, {"command", "x"}}, name_refused},
      {Json{{"name", "a b"}, {"command", "x"}}, name_refused},
      {Json{{"name", "a.b"}, {"command", "x"}}, name_refused},
      {Json{{"name", "both"}, {"command", "x"}, {"url", "http://127.0.0.1:1"}}, either},
      {Json{{"name", "neither"}, {"command", "  "}}, either},
      {Json{{"name", "scheme"}, {"url", "HTTP://127.0.0.1:1"}},
       "an address begins with http:// or https://"},
      {Json{{"name", "scheme"}, {"url", "ftp://127.0.0.1:1"}},
       "an address begins with http:// or https://"},
      {Json{{"name", "long"}, {"command", std::string(2001, 'c')}}, "too long"},
      {Json{{"command", "x"}}, "give the server a name and its command or address"},
      {Json{{"name", "n"}, {"command", 5}}, "give the server a name and its command or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump().substr(0, 80));
    Answer refused = post("/helper/v1/tools", c.body.dump());
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.error(), c.error);
  }
  EXPECT_EQ(post("/helper/v1/tools", R"({"name": "a", "name": "b", "command": "x"})").status, 400u);
  EXPECT_FALSE(fs::exists(tools_file()));
}

TEST_F(ToolsOnServe, TwentyServersAtMostAndOneOfEachName) {
  // Twenty kept already (the file as the routes write it); the one with a capital letter is
  // another name.
  Json servers = Json::array();
  for (int i = 0; i < 20; ++i)
    servers.push_back({{"name", fmt::format("s{}", i)},
                       {"command", "x"},
                       {"url", ""},
                       {"on", true},
                       {"tools", Json::object()},
                       {"added", 1},
                       {"seen", Json::array()}});
  write_file(tools_file(),
             Json{{"own", {{"look", "on"}}}, {"servers", servers}, {"mine", 7}}.dump());
  EXPECT_EQ(post("/helper/v1/tools", added("s3", "x").dump()).error(),
            "a server of that name is here already");
  Answer over = post("/helper/v1/tools", added("S3", "x").dump());
  EXPECT_EQ(over.status, 409u);
  EXPECT_EQ(over.error(), "20 tool servers at most");

  // With room for more, two additions of one name at once keep one of them.
  servers.erase(servers.begin() + 10, servers.end());
  write_file(tools_file(),
             Json{{"own", {{"look", "on"}}}, {"servers", servers}, {"mine", 7}}.dump());
  const fs::path offer = tmp() / "offer.txt";
  write_file(offer, "one\n");
  const std::string command = small_server(offer);
  std::vector<std::future<Answer>> adding;
  for (int i = 0; i < 2; ++i)
    adding.push_back(std::async(std::launch::async, [&] {
      return post("/helper/v1/tools", added("twin", command).dump());
    }));
  std::vector<unsigned> statuses;
  for (auto& a : adding) statuses.push_back(a.get().status);
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200u, 409u}));
  const Json doc = get("/helper/v1/tools").json();
  EXPECT_EQ(doc["servers"].size(), 11u);
  // Keys of the file that the routes do not know are kept.
  EXPECT_EQ(doc["mine"], 7);
}

}  // namespace
}  // namespace tavrin::assistant_system
