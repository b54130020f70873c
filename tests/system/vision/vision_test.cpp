// The vision routes of a running `serve`, called over loopback as the device's page and a program
// call them, with the stand-in worker package as the served models' workers (real child
// processes): pictures detected raw, as base64 and as data URLs within their size limits, the
// served list kept and refused by its rules and read again after a restart, a worker killed
// between pictures started again, a hung worker of one name that holds up no other and ends in a
// 503 at its limit, the ready models listed and tried, and the detection over the office API,
// which asks for a key.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/worker_serve.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_support::Program;

using Answer = test_support::ApiAnswer;

// One request as data, turned into headers by VisionOnServe::call. Arguments go by position as
// method, target, body, content type, origin, so a request with an origin but no body still passes
// two empty strings before it.
struct Call {
  Call(http::verb m, std::string t, std::string b = {}, std::string type = {}, std::string o = {})
      : method(m),
        target(std::move(t)),
        body(std::move(b)),
        content_type(std::move(type)),
        origin(std::move(o)) {}
  http::verb method;
  std::string target;
  std::string body;
  std::string content_type;  // none when empty
  std::string origin;
};

// A picture as the stand-in reads it: a PNG's signature and IHDR, padded to `size` bytes.
std::string png(std::uint32_t width, std::uint32_t height, std::size_t size = 0) {
  // The length is passed because the literal holds NUL bytes: without it the string would end
  // after the 8 signature bytes. 8 bytes of signature, 4 of chunk length (13) and 4 of "IHDR" make
  // 16.
  std::string head("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // PNG stores width and then height, each as four bytes with the highest first: 640 becomes 00 00
  // 02 80.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>(v >> shift));
  // The rest of IHDR: depth 8, colour type 2, three zero method bytes, then four zero bytes where
  // the checksum goes. The head is 33 bytes in all and has no pixel data, so it only suits a
  // reader that stops at the header.
  head += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
  // Padding only lengthens: a `size` under 33, such as the default 0, leaves the whole head in
  // place.
  if (head.size() < size) head.resize(size, '\0');
  return head;
}
// A JPEG's start and its frame header.
std::string jpeg(std::uint16_t width, std::uint16_t height) {
  // The start marker and a JFIF segment whose length field says 16, so 2 + 2 + 16 = 20 bytes. As
  // in png(), the explicit count keeps the NUL bytes.
  std::string out("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
  // The baseline frame header: its length 0x11 is 17, counting these two length bytes, the
  // precision 8, four bytes of size, and the 10 bytes of components added at the end.
  out += std::string("\xFF\xC0\x00\x11\x08", 5);
  // JPEG puts the height before the width, the reverse of PNG, each as two bytes with the high one
  // first: 300 becomes 01 2C.
  for (std::uint16_t v : {height, width}) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  return out + std::string("\x03\x01\x22\0\x02\x11\x01\x03\x11\x01", 10);
}
std::string base64_of(const std::string& bytes) {
  // The span only views the characters of `bytes` as unsigned ones; nothing is copied before the
  // encoding.
  return to_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Whether the process of /proc entry `entry` is a vision worker of `parent` serving `weights`.
bool is_serve_worker(const fs::path& entry, pid_t parent, const std::string& weights) {
  std::ifstream stat_file(entry / "stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
  // The second field of stat is the program's name in parentheses, which may itself hold spaces or
  // a ')'. Searching from the end finds the true close, and the fields after it split cleanly at
  // spaces.
  const auto close = stat.rfind(')');
  // A stat that read as nothing has no ')' and counts as no worker.
  if (close == std::string::npos) return false;
  // Skips the ") " so that the first field read is the state and the second the parent: "7
  // (python) S 5 ..." gives S and 5.
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  // A killed child stays in /proc as a zombie (Z) until its parent collects it. Counting it would
  // make a dead worker look alive to the tests that wait for it to go.
  if (ppid != parent || state == 'Z') return false;
  std::ifstream cmdline_file(entry / "cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), {});
  // The arguments in cmdline are separated by NUL, and the 26 characters include the one after the
  // module's name. So the weights must be the whole next argument: the closing NUL keeps
  // "ready:yolo11n" from matching a worker of "ready:yolo11n-seg".
  return cmdline.find(std::string("tavrin_train.vision_serve\0", 26) + weights + '\0') !=
         std::string::npos;
}

// The living serve workers of the process `parent` for `weights`, by their process ids.
std::vector<pid_t> serve_workers(pid_t parent, const std::string& weights) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names in /proc are processes; this skips entries such as "self" and "meminfo"
    // and keeps the stoi below from failing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read ("No such process"): it is not there.
    try {
      if (is_serve_worker(entry.path(), parent, weights))
        found.push_back(static_cast<pid_t>(std::stoi(name)));
    } catch (const std::ios_base::failure&) {}
  }
  return found;
}

// One node serves all the tests of the suite, so its served list, workers and data folder carry
// over from test to test. Tests therefore serve names of their own and compare the list with a
// copy taken before, not with a fixed content.
class VisionOnServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Short limits for the workers that never speak.
    node_ = new test_support::WorkerServe(
        {.name = "Vision test",
         .env = {"TAVRIN_VISION_LOAD_SECONDS=4", "TAVRIN_VISION_ANSWER_SECONDS=4"}});
    // A failed ASSERT leaves this function at once, so a node that was not created is not started;
    // SetUp then fails each test with its message.
    ASSERT_TRUE(node_->create());
    ASSERT_TRUE(node_->start());
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    // The null check comes first, so a node that was never made is reported and not dereferenced.
    ASSERT_TRUE(node_ != nullptr && node_->running()) << "serve is not running";
    scenario(Json::object());
  }

  // ASSERT_TRUE returns from this helper only, not from the test that calls it, so the caller has
  // to check the node again before going on.
  static void restart_serve() { ASSERT_TRUE(node_->restart()); }

  static fs::path tmp() { return node_->folder(); }
  static fs::path data() { return node_->data(); }
  static Program& node() { return *node_->node(); }
  static void scenario(const Json& by_module) { node_->scenario(by_module); }

  // Empty fields send no header at all, which lets a test tell a missing Content-Type from one
  // that is present but unknown.
  static Answer call(const Call& c) {
    test_support::HttpHeaders headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    return node_->call(std::string(http::to_string(c.method)), c.target, c.body, headers);
  }
  // Without a `conf` the field is left out of the body rather than sent as null, so the route's
  // own default applies.
  static Answer serve(const std::string& name, const std::string& model,
                      std::optional<double> conf = std::nullopt) {
    Json body{{"name", name}, {"model", model}};
    if (conf) body["conf"] = *conf;
    return call({http::verb::post, "/vision/v1/served", body.dump(), "application/json"});
  }
  static Json served() { return call({http::verb::get, "/vision/v1/served"}).json()["served"]; }
  // Asks the node for the list anew on each call. A missing name gives a null Json, and indexing
  // that temporary yields null again, so a check such as served_entry("x")["loaded"] fails its
  // comparison and does not crash.
  static Json served_entry(const std::string& name) {
    for (const auto& entry : served())
      if (entry["name"] == name) return entry;
    return nullptr;
  }
  // `query` carries its own "?" and goes out as written, without escaping, so tests can send
  // percent signs and repeated parameters.
  static Answer detect_raw(const std::string& query, const std::string& picture,
                           const std::string& type = {}) {
    return call({http::verb::post, "/v1/vision/detect" + query, picture, type});
  }
  // The default type carries a charset parameter, so the plain cases also show that parameters
  // after application/json are accepted. An empty `type` sends no Content-Type.
  static Answer detect_json(const Json& body,
                            const std::string& type = "application/json; charset=utf-8") {
    return call({http::verb::post, "/v1/vision/detect", body.dump(), type});
  }

  static inline test_support::WorkerServe* node_ = nullptr;
};

TEST_F(VisionOnServe, PicturesAreDetectedRawAsBase64AndAsADataUrl) {
  // The segmenting model is what makes the reply carry outlines and the task "segment"; the 0.5 is
  // the fallback that the confidence cases below lean on.
  ASSERT_EQ(serve("cam", "ready:yolo11n-seg", 0.5).status, 200u);
  const std::string picture = png(640, 480);

  auto raw = detect_raw("?model=cam", picture, "image/png");
  ASSERT_EQ(raw.status, 200u) << raw.body;
  const Json reply = raw.json();
  EXPECT_EQ(reply["model"], "cam");
  EXPECT_EQ(reply["task"], "segment");
  EXPECT_EQ(reply["width"], 640);
  EXPECT_EQ(reply["height"], 480);
  EXPECT_TRUE(reply["ms"].is_number());
  EXPECT_EQ(reply["classes"], Json({"cat", "dog", "bird", "car"}));
  ASSERT_EQ(reply["objects"].size(), 2u);
  EXPECT_EQ(reply["objects"][0]["class"], "cat");
  EXPECT_EQ(reply["objects"][0]["confidence"], 0.95);
  // The box spans from a tenth to a half of each side: 640 gives 64 and 320, 480 gives 48 and 240.
  // It therefore also shows that the coordinates are in pixels of the picture sent.
  EXPECT_EQ(reply["objects"][0]["box"],
            Json({{"x1", 64.0}, {"y1", 48.0}, {"x2", 320.0}, {"y2", 240.0}}));
  EXPECT_TRUE(reply["objects"][0]["outline"].is_array());

  // The same picture as base64, bare and after a data URL's prefix, reads the same.
  const std::string b64 = base64_of(picture);
  for (const std::string& image : {b64, "data:image/png;base64," + b64}) {
    auto json = detect_json({{"model", "cam"}, {"image", image}});
    ASSERT_EQ(json.status, 200u) << json.body;
    Json same = json.json();
    // The time taken differs from call to call, so it is copied over before the replies are
    // compared whole.
    same["ms"] = reply["ms"];
    EXPECT_EQ(same, reply);
  }
  // Sent without a Content-Type, and with unequal sides so that a swap of height and width would
  // show.
  auto jpg = detect_raw("?model=cam", jpeg(300, 200));
  ASSERT_EQ(jpg.status, 200u) << jpg.body;
  EXPECT_EQ(jpg.json()["width"], 300);
  EXPECT_EQ(jpg.json()["height"], 200);

  // The confidence: the request's when within 0.01 to 0.99, else the served entry's (0.5).
  struct Conf {
    std::string query;
    std::size_t objects;
  };
  // The counts tell falling back from clamping. At 0.5 two objects pass; were conf=1 pulled down
  // to 0.99 there would be 0, and conf=0 pulled up to 0.01 would give 4, but both give 2. The
  // bounds 0.01 and 0.99 themselves are taken.
  const Conf confs[] = {{"", 2},        {"&conf=0.01", 4}, {"&conf=0.99", 0}, {"&conf=0.29", 3},
                        {"&conf=1", 2}, {"&conf=abc", 2},  {"&conf=0", 2}};
  for (const auto& c : confs) {
    SCOPED_TRACE(c.query);
    auto answer = detect_raw("?model=cam" + c.query, picture);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.json()["objects"].size(), c.objects);
  }
  EXPECT_EQ(
      detect_json({{"model", "cam"}, {"image", b64}, {"conf", 0.01}}).json()["objects"].size(), 4u);
  // The first model of the query counts.
  EXPECT_EQ(detect_raw("?model=cam&model=other", picture).status, 200u);

  // Holds the answer itself, so the requests are all made, in order, while the table is built; the
  // loop after it only compares.
  struct Refusal {
    const char* name;
    Answer answer;
    unsigned status;
    std::string message;
    std::string type;
  };
  const std::string no_base64 = "send {model, image} with the picture as base64";
  // The Content-Type decides how a body is read, and it is matched by case. JSON sent under no
  // type or another spelling is a raw picture, whose model must be in the query, so those cases
  // are refused for the missing name even though the body holds one.
  const Refusal refusals[] = {
      {"base64 broken by a line break",
       detect_json({{"model", "cam"}, {"image", b64.substr(0, 8) + "\n" + b64.substr(8)}}), 400,
       "the image is not base64", "invalid_request_error"},
      {"no image", detect_json({{"model", "cam"}}), 400, no_base64, "invalid_request_error"},
      {"a conf that is text", detect_json({{"model", "cam"}, {"image", b64}, {"conf", "0.5"}}), 400,
       no_base64, "invalid_request_error"},
      {"JSON without its Content-Type is a raw picture", detect_json({{"model", "cam"}}, ""), 400,
       "name the model: ?model=NAME", "invalid_request_error"},
      {"Application/JSON is a raw picture",
       detect_json({{"model", "cam"}, {"image", b64}}, "Application/JSON"), 400,
       "name the model: ?model=NAME", "invalid_request_error"},
      {"an unknown name", detect_raw("?model=nobody", picture), 404,
       "no served picture model named nobody", "invalid_request_error"},
      {"a name is not decoded", detect_raw("?model=c%61m", picture), 404,
       "no served picture model named c%61m", "invalid_request_error"},
      {"the worker's error", detect_raw("?model=cam", "not a picture"), 400,
       "the file is no picture", "invalid_request_error"},
      {"no picture", detect_raw("?model=cam", ""), 400, "send one picture of 25 MB at most",
       "invalid_request_error"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.answer.status, r.status) << r.answer.body;
    EXPECT_EQ(r.answer.error(), r.message);
    EXPECT_EQ(r.answer.type(), r.type);
  }
  // No picture is left behind.
  EXPECT_TRUE(fs::is_empty(data() / "vision" / "api"));
}

TEST_F(VisionOnServe, TheSizeLimitsOfAPicture) {
  // 25 MB here means 25 * 1024 * 1024 = 26,214,400 bytes. The two pictures are exactly that and
  // one byte more, so both sides of the limit are tried.
  ASSERT_EQ(serve("big", "ready:yolo11n").status, 200u);
  auto largest = detect_raw("?model=big", png(64, 32, 26'214'400));
  ASSERT_EQ(largest.status, 200u) << largest.body;
  EXPECT_EQ(largest.json()["width"], 64);
  auto over = detect_raw("?model=big", png(64, 32, 26'214'401));
  EXPECT_EQ(over.status, 400u);
  EXPECT_EQ(over.error(), "send one picture of 25 MB at most");

  // A body declared over 34,952,533 bytes is refused on its head.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), node_->api_port()});
  // The limit on the body is 26,214,400 * 4 / 3 rounded down, the growth of base64. The head
  // declares one byte more than that and no body follows, so a node that waited for the body would
  // leave the read below without its 413.
  const std::string head = "POST /v1/vision/detect?model=big HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(node_->api_port()) +
                           "\r\nContent-Length: 34952534\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> refused;
  http::read(socket, buffer, refused);
  EXPECT_EQ(refused.result_int(), 413u);

  // A picture that cannot be kept: a file where its folder goes.
  fs::remove_all(data() / "vision" / "api");
  // A plain file under the folder's name makes creating the folder, and so keeping a picture in
  // it, fail.
  std::ofstream(data() / "vision" / "api") << "in the way";
  auto unkept = detect_raw("?model=big", png(64, 32));
  EXPECT_EQ(unkept.status, 500u);
  EXPECT_EQ(unkept.error(), "the picture could not be kept");
  EXPECT_EQ(unkept.type(), "server_error");
  // The node is shared, so the obstacle has to go before the next test. The detection after it
  // shows that the folder is made again on demand.
  fs::remove(data() / "vision" / "api");
  EXPECT_EQ(detect_raw("?model=big", png(64, 32)).status, 200u);
}

TEST_F(VisionOnServe, TheServedListKeepsItsRules) {
  // run-7 gets a "saved" event and the checkpoint file it names; "bare" has started but saved
  // nothing, which is the case answered with 409.
  const fs::path run = data() / "training" / "runs" / "run-7";
  fs::create_directories(run);
  std::ofstream(run / "events.jsonl") << R"({"event":"started"})" << "\n";
  const fs::path bare = data() / "training" / "runs" / "bare";
  fs::create_directories(bare);
  std::ofstream(bare / "events.jsonl") << R"({"event":"started"})" << "\n";
  std::ofstream(run / "events.jsonl", std::ios::app)
      << R"({"event":"saved","path":")" << (run / "best.pt").string() << "\"}\n";
  std::ofstream(run / "best.pt") << "weights";

  struct Case {
    const char* name;
    Json body;
    unsigned status;
    std::string error;
  };
  // Only the exact prefix "ready:" chooses a ready model; other text, "Ready:" included, is taken
  // as a run id and so ends in 404 and not 400. "../runs" leads back to a folder that exists, yet
  // it is refused as no run.
  const Case cases[] = {
      {"not the record", Json{{"name", "a"}}, 400, "give the name programs use and the model"},
      {"65 letters", Json{{"name", std::string(65, 'n')}, {"model", "ready:yolo11n"}}, 400,
       "a name of letters, digits, -, _ and ., 64 at most"},
      {"a space inside", Json{{"name", "my cam"}, {"model", "ready:yolo11n"}}, 400,
       "a name of letters, digits, -, _ and ., 64 at most"},
      {"a slash", Json{{"name", "a/b"}, {"model", "ready:yolo11n"}}, 400,
       "a name of letters, digits, -, _ and ., 64 at most"},
      {"a letter outside ASCII", Json{{"name", "café"}, {"model", "ready:yolo11n"}}, 400,
       "a name of letters, digits, -, _ and ., 64 at most"},
      {"a ready name in capitals", Json{{"name", "a"}, {"model", "ready:YOLO11N"}}, 400,
       "no ready model of that name"},
      {"no ready name", Json{{"name", "a"}, {"model", "ready:"}}, 400,
       "no ready model of that name"},
      {"Ready: is a run id", Json{{"name", "a"}, {"model", "Ready:yolo11n"}}, 404, "no such run"},
      {"no such run", Json{{"name", "a"}, {"model", "run-8"}}, 404, "no such run"},
      {"a run id out of the folder", Json{{"name", "a"}, {"model", "../runs"}}, 404, "no such run"},
      {"a run without a checkpoint", Json{{"name", "a"}, {"model", "bare"}}, 409,
       "this run kept no checkpoint yet"},
  };
  const Json before = served();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call({http::verb::post, "/vision/v1/served", c.body.dump(), "application/json"});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.error(), c.error);
  }
  // The whole list is compared, so a refused request may neither add an entry nor change one.
  EXPECT_EQ(served(), before);

  // Names are trimmed; a run is served by its newest checkpoint.
  auto named = serve("  my.model_v-2  ", "run-7");
  ASSERT_EQ(named.status, 200u) << named.body;
  EXPECT_EQ(named.json(), Json({{"name", "my.model_v-2"}}));
  Json entry = served_entry("my.model_v-2");
  EXPECT_EQ(entry["model"], "run-7");
  // `model` keeps what was asked for, while `spec` holds what it resolved to: for a run, the path
  // from its "saved" event.
  EXPECT_EQ(entry["spec"], (run / "best.pt").string());
  EXPECT_EQ(entry["conf"], 0.25);
  EXPECT_EQ(entry["loaded"], false);
  // The longest name allowed, next to the 65 letters refused above.
  EXPECT_EQ(serve(std::string(64, 'n'), "ready:yolo11n").status, 200u);

  struct Kept {
    std::optional<double> conf;
    double kept;
  };
  // A confidence outside 0.01 to 0.99 is replaced by the default 0.25, not moved to the nearest
  // bound: 0.995 is kept as 0.25, not 0.99. All rounds use one name, so each one replaces the
  // entry before it.
  for (const Kept& k : {Kept{0.01, 0.01}, Kept{0.99, 0.99}, Kept{0, 0.25}, Kept{1, 0.25},
                        Kept{0.995, 0.25}, Kept{std::nullopt, 0.25}}) {
    ASSERT_EQ(serve("conf", "ready:yolo11n", k.conf).status, 200u);
    EXPECT_EQ(served_entry("conf")["conf"], k.kept);
  }
  // Serving a name again keeps one entry, the new one, at the end.
  ASSERT_EQ(serve("my.model_v-2", "ready:yolo11s").status, 200u);
  const Json list = served();
  std::size_t seen = 0;
  // The comparison adds 1 for a match and 0 otherwise, so a duplicate would show as 2.
  for (const auto& e : list) seen += e["name"] == "my.model_v-2";
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(list.back()["name"], "my.model_v-2");
  EXPECT_EQ(list.back()["spec"], "ready:yolo11s");

  // Names served at the same time are all kept.
  std::vector<std::future<Answer>> posts;
  // launch::async gives each request its own thread, so the changes to the list overlap. If the
  // node read, changed and wrote the list without holding others off, some names would be lost
  // although each request got its 200. `i` is captured by value because the loop goes on changing
  // it.
  for (int i = 0; i < 12; ++i)
    posts.push_back(std::async(std::launch::async, [i] {
      return serve("together-" + std::to_string(i), "ready:yolo11n");
    }));
  for (auto& post : posts) EXPECT_EQ(post.get().status, 200u);
  for (int i = 0; i < 12; ++i)
    EXPECT_FALSE(served_entry("together-" + std::to_string(i)).is_null()) << i;

  // Only this computer's page keeps the list.
  for (const Call& c :
       {Call{http::verb::get, "/vision/v1/served", "", "", "http://elsewhere.example"},
        Call{http::verb::post, "/vision/v1/served", R"({"name":"x","model":"ready:yolo11n"})",
             "application/json", "http://elsewhere.example"},
        Call{http::verb::delete_, "/vision/v1/served/conf", "", "", "http://elsewhere.example"}}) {
    EXPECT_EQ(call(c).status, 403u);
  }
  // The entry is still there, so the refused DELETE was not carried out before its 403.
  EXPECT_EQ(served_entry("conf")["name"], "conf");
}

TEST_F(VisionOnServe, AWorkerIsListedLoadedAndStoppedWhenItsNameGoes) {
  // The two names use different weights because serve_workers tells workers apart by the weights
  // on their command line.
  ASSERT_EQ(serve("one", "ready:rf-detr-nano").status, 200u);
  ASSERT_EQ(serve("two", "ready:rf-detr-small").status, 200u);
  ASSERT_EQ(detect_raw("?model=one", png(8, 8)).status, 200u);
  EXPECT_EQ(served_entry("one")["loaded"], true);
  // Putting a name on the list starts no worker; its first picture does, so "two" is still not
  // loaded.
  EXPECT_EQ(served_entry("two")["loaded"], false);
  ASSERT_EQ(serve_workers(node().pid(), "ready:rf-detr-nano").size(), 1u);

  auto removed = call({http::verb::delete_, "/vision/v1/served/one"});
  EXPECT_EQ(removed.status, 204u);
  EXPECT_EQ(removed.body, "");
  EXPECT_TRUE(served_entry("one").is_null());
  // Looked at once, without waiting: the 204 must come only after the worker has ended.
  EXPECT_TRUE(serve_workers(node().pid(), "ready:rf-detr-nano").empty());
  EXPECT_EQ(detect_raw("?model=one", png(8, 8)).status, 404u);

  auto again = call({http::verb::delete_, "/vision/v1/served/one"});
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.error(), "no such served model");
  // A name without a worker goes too.
  EXPECT_EQ(call({http::verb::delete_, "/vision/v1/served/two"}).status, 204u);
}

TEST_F(VisionOnServe, AWorkerKilledBetweenPicturesIsStartedAgain) {
  ASSERT_EQ(serve("again", "ready:yolo11m").status, 200u);
  ASSERT_EQ(detect_raw("?model=again", png(8, 8)).status, 200u);
  const auto first = serve_workers(node().pid(), "ready:yolo11m");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  // Waits at most 10 seconds for the killed worker to leave the count, where a zombie is already
  // left out. Without the wait the next picture could be sent while the old process was still
  // there.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !serve_workers(node().pid(), "ready:yolo11m").empty() &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);

  auto answer = detect_raw("?model=again", png(8, 8));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto second = serve_workers(node().pid(), "ready:yolo11m");
  ASSERT_EQ(second.size(), 1u);
  // A new process id shows that a new worker answered, not the old one that had survived.
  EXPECT_NE(second[0], first[0]);
}

TEST_F(VisionOnServe, AHungWorkerHoldsUpNoOtherNameAndEndsIn503) {
  ASSERT_EQ(serve("fast", "ready:yolo11n-cls").status, 200u);
  ASSERT_EQ(serve("slow", "ready:rf-detr-medium").status, 200u);
  ASSERT_EQ(serve("slower", "ready:rf-detr-seg-nano").status, 200u);
  // "fast" has to be loaded before the hanging scenario is set, as a worker started under that
  // scenario would never become ready.
  ASSERT_EQ(detect_raw("?model=fast", png(8, 8)).status, 200u);

  // Two models that never say they are ready (the load limit is 4 seconds here), and two
  // pictures for the running one at the same time: both are answered meanwhile.
  scenario({{"vision_serve", {{{"hang", true}}}}});
  auto slow = std::async(std::launch::async, [] { return detect_raw("?model=slow", png(8, 8)); });
  auto slower =
      std::async(std::launch::async, [] { return detect_raw("?model=slower", png(8, 8)); });
  // Gives the two hanging starts time to be under way, so that the pictures for "fast" really
  // arrive during them.
  std::this_thread::sleep_for(500ms);
  auto fast = std::async(std::launch::async, [] { return detect_raw("?model=fast", png(8, 8)); });
  auto also = detect_raw("?model=fast", png(8, 8));
  EXPECT_EQ(also.status, 200u) << also.body;
  EXPECT_EQ(fast.get().status, 200u);
  // A wait of zero only asks for the state. The load limit is 4 seconds, so "slow" must still be
  // pending here; had it ended, the two quick answers would not show that nothing was held up.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow start ended early";
  // Futures cannot be copied, so the loop goes over pointers to them.
  for (auto* waiting : {&slow, &slower}) {
    const Answer unloaded = waiting->get();
    EXPECT_EQ(unloaded.status, 503u);
    EXPECT_EQ(unloaded.error(), "the model did not load");
    EXPECT_EQ(unloaded.type(), "server_error");
  }
  // Giving up on a load also ends the process, so a hung worker is not left behind.
  EXPECT_TRUE(serve_workers(node().pid(), "ready:rf-detr-medium").empty());

  // One that loads and then never answers.
  scenario({{"vision_serve", {{{"line", {{"ready", true}}}}, {{"hang", true}}}}});
  // The scenario's first step reports ready, which satisfies the load limit; its second hangs, so
  // this time the answer limit of 4 seconds runs out and the message differs.
  const Answer silent = detect_raw("?model=slow", png(8, 8));
  EXPECT_EQ(silent.status, 503u);
  EXPECT_EQ(silent.error(), "the model did not answer");
  EXPECT_EQ(served_entry("slow")["loaded"], false);

  // And the next picture starts a worker that works.
  scenario(Json::object());
  EXPECT_EQ(detect_raw("?model=slow", png(8, 8)).status, 200u);
  EXPECT_EQ(served_entry("slow")["loaded"], true);
}

TEST_F(VisionOnServe, TheReadyModelsAreListedAndTried) {
  auto catalog = call({http::verb::get, "/vision/v1/ready"});
  ASSERT_EQ(catalog.status, 200u) << catalog.body;
  // Counts the whole catalog, so this number changes whenever a ready model is added or removed.
  EXPECT_EQ(catalog.json()["models"].size(), 11u);

  auto tried = call(
      {http::verb::post, "/vision/v1/ready/try?model=yolo11n&conf=0.5", png(32, 16), "image/png"});
  ASSERT_EQ(tried.status, 200u) << tried.body;
  EXPECT_EQ(tried.json()["model"], "yolo11n");
  EXPECT_EQ(tried.json()["width"], 32);
  // This route answers with "boxes", where the detection route answers with "objects".
  EXPECT_EQ(tried.json()["boxes"].size(), 2u);

  // What the worker is handed: the threshold in [0, 1) as the shortest plain decimal, else 0.25,
  // and a picture of its own, named by its type, gone once the worker has answered.
  scenario({{"try_vision", {{{"echo_args", true}}}}});
  struct Case {
    std::string query;
    std::string type;
    std::string conf;
    std::string extension;
  };
  // The bounds differ from those of detection: 0 is taken and 1 is not. The type is compared as a
  // whole and by case, so "image/png; x=y", "IMAGE/PNG" and no type all end as .jpg.
  const Case cases[] = {
      {"", "image/png", "0.25", ".png"},
      {"&conf=0", "image/webp", "0", ".webp"},
      {"&conf=0.5", "image/bmp", "0.5", ".bmp"},
      {"&conf=0.999", "image/jpeg", "0.999", ".jpg"},
      {"&conf=1", "image/png; x=y", "0.25", ".jpg"},
      {"&conf=-0.1", "", "0.25", ".jpg"},
      {"&conf=abc", "IMAGE/PNG", "0.25", ".jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.type);
    // The bytes are a PNG in every case, so the extension can only come from the header.
    auto echoed =
        call({http::verb::post, "/vision/v1/ready/try?model=yolo11n" + c.query, png(4, 4), c.type});
    ASSERT_EQ(echoed.status, 200u) << echoed.body;
    const Json args = echoed.json();
    // The echoed arguments are the model, the path of the picture, "--conf" and its value; the
    // size is checked before they are indexed.
    ASSERT_EQ(args.size(), 4u) << args;
    EXPECT_EQ(args[0], "ready:yolo11n");
    EXPECT_EQ(fs::path(args[1].get<std::string>()).extension().string(), c.extension);
    EXPECT_FALSE(fs::exists(args[1].get<std::string>()));
    EXPECT_EQ(args[2], "--conf");
    EXPECT_EQ(args[3], c.conf);
  }
  // An error the worker reports is passed on word for word as a 502, while output that is no JSON,
  // as in the next scenario, counts as no answer.
  scenario({{"try_vision", {{{"line", {{"error", "the weights did not download"}}}}}}});
  auto failed = call({http::verb::post, "/vision/v1/ready/try?model=yolo11n", png(4, 4)});
  EXPECT_EQ(failed.status, 502u);
  EXPECT_EQ(failed.error(), "the weights did not download");
  scenario({{"try_vision", {{{"raw", "loading\n"}}}}});
  auto silent = call({http::verb::post, "/vision/v1/ready/try?model=yolo11n", png(4, 4)});
  EXPECT_EQ(silent.status, 502u);
  EXPECT_EQ(silent.error(), "the worker did not answer");

  // The name must match the list exactly and is not decoded: "%6E" stands for "n", so decoding
  // would have made "yolo11%6E" a valid name.
  for (const char* query : {"?model=YOLO11N", "?model=yolo11%6E", "?model", "", "?conf=0.5"}) {
    auto refused = call({http::verb::post, std::string("/vision/v1/ready/try") + query, png(4, 4)});
    EXPECT_EQ(refused.status, 400u) << query;
    EXPECT_EQ(refused.error(), "name a ready model of the list") << query;
  }
  auto empty = call({http::verb::post, "/vision/v1/ready/try?model=yolo11n", ""});
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.error(), "send a picture to try");
  EXPECT_EQ(call({http::verb::get, "/vision/v1/ready", "", "", "http://elsewhere.example"}).status,
            403u);
}

TEST_F(VisionOnServe, TheServedNamesOutliveARestart) {
  ASSERT_EQ(serve("kept", "ready:rf-detr-large", 0.7).status, 200u);
  // Loads the worker before the restart, so that `loaded` being false afterwards is a real change.
  ASSERT_EQ(detect_raw("?model=kept", png(8, 8)).status, 200u);
  const Json before = served();
  restart_serve();
  ASSERT_TRUE(node_->node() != nullptr);
  Json after = served();
  // Equal sizes are required first, because the loop indexes both lists by the same position; it
  // thereby checks that the order is kept too.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i]["name"], before[i]["name"]);
    EXPECT_EQ(after[i]["added"], before[i]["added"]);
    EXPECT_EQ(after[i]["loaded"], false);
  }
  auto answer = detect_raw("?model=kept", png(8, 8));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // One object passes at 0.7, where the first test got two at 0.5 and three at 0.29. So the
  // confidence was kept over the restart and did not fall back to 0.25.
  EXPECT_EQ(answer.json()["objects"].size(), 1u);
}

// A ClusterService procedure on the control API, as this computer calls it.
template <class Answer_, class Ask>
std::optional<Answer_> cluster_call(const test_support::WorkerServe& node,
                                    const std::string& method, const Ask& ask) {
  // The request type is deduced from `ask`, but the answer type appears in no argument and must be
  // named at the call.
  const Bytes bytes = ask.encode_to_bytes();
  Answer got =
      node.call("POST", "/tavrin.v1.ClusterService/" + method,
                std::string(bytes.begin(), bytes.end()), {{"Content-Type", "application/proto"}});
  // A refused call and an answer that does not decode both end as nullopt, so a caller can simply
  // try again but cannot learn the reason.
  if (got.status != 200) return std::nullopt;
  auto decoded = Answer_::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(got.body.data()), got.body.size()));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

TEST_F(VisionOnServe, TheOfficeApiDetectsWithAKeyOnly) {
  ASSERT_EQ(serve("office", "ready:yolo11n").status, 200u);
  // The member makes a key once its log has applied its own admission.
  std::optional<v1::CreateKeyResponse> made;
  v1::CreateKeyRequest make;
  make.name = "office";
  // Tries once a second for up to a minute and stops at the first success, so only one key is
  // taken from the answers.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !made && std::chrono::steady_clock::now() < until;) {
    made = cluster_call<v1::CreateKeyResponse>(*node_, "CreateKey", make);
    if (!made) std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(made && made->key.starts_with("tv-"));

  // The node's own key gives its id, which is needed to name this node as the gateway below.
  auto key = network::load_or_create_node_key(data() / "node.key");
  ASSERT_TRUE(key);
  const unsigned short office_port = test_support::free_loopback_port(true);
  v1::SetApiNetworkRequest set;
  v1::ApiNetwork network;
  v1::NodeId me;
  me.ed25519_public_key.assign(key->id().bytes.begin(), key->id().bytes.end());
  network.gateways.push_back(me);
  // curl connects from this computer, so the loopback range has to be among the allowed addresses.
  network.allowed = {"127.0.0.0/8"};
  network.port = office_port;
  set.network = network;
  // Someone confirmed at this computer a moment ago, as changes of the cluster ask.
  std::ofstream(data() / "presence") << std::time(nullptr);
  ASSERT_TRUE(cluster_call<v1::SetApiNetworkResponse>(*node_, "SetApiNetwork", set));
  // The answer to SetApiNetwork does not show that the port is listening yet. The node's error
  // output says when it is, and a request sent earlier could find the port closed.
  ASSERT_TRUE(node().wait_until(
      [&] {
        return node().err.find("the office API is open on port " + std::to_string(office_port)) !=
               std::string::npos;
      },
      30s))
      << node().err;

  std::ofstream(tmp() / "picture.png", std::ios::binary) << png(48, 24);
  // Sends the picture with curl and returns the HTTP status and the body. The body goes to a file
  // with -o, so the program's output holds only the status that -w prints; -k takes the node's
  // certificate without checking who issued it.
  const auto office_detect = [&](std::vector<std::string> extra) {
    const fs::path out = tmp() / "office.out";
    // Removes the last call's body, so a request that fails before an answer gives an empty one
    // instead of the old one.
    fs::remove(out);
    std::vector<std::string> args{"-sS",
                                  "-k",
                                  "--max-time",
                                  "60",
                                  "-o",
                                  out.string(),
                                  "-w",
                                  "%{http_code}",
                                  "-H",
                                  "Content-Type: image/png",
                                  "--data-binary",
                                  "@" + (tmp() / "picture.png").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://localhost:" + std::to_string(office_port) +
                   "/v1/vision/detect?model=office");
    Program curl("/usr/bin/curl", args, node_->env());
    // Longer than curl's own limit of 60 seconds, so curl normally ends by itself and can report
    // why.
    curl.finish(70s);
    std::ifstream in(out);
    return std::pair(curl.out, std::string((std::istreambuf_iterator<char>(in)), {}));
  };
  // The same request is sent three times and differs only in its key: the one just made gives 200,
  // while none and an unknown one with the right prefix both give 401.
  const auto [status, body] = office_detect({"-H", "Authorization: Bearer " + made->key});
  ASSERT_EQ(status, "200") << body;
  EXPECT_EQ(Json::parse(body)["width"], 48);
  const auto [refused, why] = office_detect({});
  EXPECT_EQ(refused, "401") << why;
  const auto [wrong, _] = office_detect({"-H", "Authorization: Bearer tv-nothing"});
  EXPECT_EQ(wrong, "401");
}

}  // namespace
}  // namespace tavrin
