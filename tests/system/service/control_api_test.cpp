// The control API as `serve` opens it on loopback: curl with binary protobuf bodies, the watch
// stream seeing a rename as it is applied, refusals with their Connect errors, a page of another
// site refused, the key rule at start, and the Connect project's Python client talking to it in
// both of Connect's codecs, compressing its requests or not.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/test_support/connect_envelopes.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/python_env.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test_support::Program;
using namespace std::chrono_literals;

// Method names are joined straight onto this, so the closing slash has to stay: "GetCluster" gives
// /tavrin.v1.ClusterService/GetCluster.
constexpr const char* kService = "/tavrin.v1.ClusterService/";

using test_support::read_all;

using test_support::write_all;

// Built from a range and not from a C string, so zero bytes inside an encoded message survive the
// copy.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// What curl() gathers from one finished call. A status of 0 means that curl printed no usable HTTP
// code, as when no answer came.
struct Answer {
  int status = 0;
  // Values are lowered along with the names, so a search must be written in lower case throughout:
  // "x-frame-options: deny", whatever case the server sent.
  std::string headers;  // lower-cased
  std::string body;
};

// One member serving its control API on a loopback port, for the whole suite.
class ControlApi : public ::testing::Test {
 protected:
  // The order matters: node() and curl_args() read tmp_, api_address() reads port_, and `serve`
  // opens the home that `create` has made. All tests of the suite then share this one running
  // member, so a test that changes the cluster must put it back.
  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    port_ = test_support::free_loopback_port(true);
    Program create =
        node({"--data", (tmp_->path / "home").string(), "create", "--name", "Test home"});
    ASSERT_EQ(create.finish(), 0) << create.err;
    // Someone confirmed at this computer a moment ago, as changes of the cluster ask.
    write_all(tmp_->path / "home/presence", std::to_string(std::time(nullptr)));
    test_support::keep_device_profile(tmp_->path / "home");
    // On the heap because the process must outlive this function; TearDownTestSuite deletes it. It
    // takes two separate ports, one for --listen and one for the control API, and only the second
    // is kept, in port_.
    serve_ =
        new Program(node({"--data", (tmp_->path / "home").string(), "serve", "--listen",
                          "127.0.0.1:" + std::to_string(test_support::free_loopback_port(false)),
                          "--api", api_address()}));
    // No call is made before this line is printed.
    ASSERT_TRUE(serve_->wait_for("Test home — 1 members.")) << serve_->out << serve_->err;
    // The creator's person record (an administrator) is applied from the cluster log a moment
    // later.
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool admin = false;
    // Asks every 100 ms for up to 60 s. An answer that does not decode, or holds no cluster yet,
    // only means another round; a curl that cannot connect is different, as the EXPECT in curl()
    // records a failure even if a later round succeeds.
    while (!admin && std::chrono::steady_clock::now() < until) {
      const Answer got = unary("GetCluster", v1::GetClusterRequest{}.encode_to_bytes());
      auto cluster = v1::GetClusterResponse::decode(
          std::span(reinterpret_cast<const std::uint8_t*>(got.body.data()), got.body.size()));
      // One administrator among the people is enough, and a person of another role later in the
      // list does not undo the match.
      if (cluster && cluster->cluster)
        for (const auto& person : cluster->cluster->people) admin = admin || person.role == "admin";
      if (!admin) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(admin) << "the creator is an administrator of the cluster";
  }
  static void TearDownTestSuite() {
    // The process goes before the folder, since it works on data inside it. Both deletes also hold
    // when the set-up stopped early, because deleting a null pointer does nothing.
    delete serve_;
    serve_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
  }

  static std::string api_address() { return "127.0.0.1:" + std::to_string(port_); }
  static std::string url(const std::string& path) { return "http://" + api_address() + path; }

  static Program node(std::vector<std::string> args, std::vector<std::string> more_env = {}) {
    // HOME lies inside the temporary folder, so that what is looked up there is the test's own.
    // The ASAN option turns off the leak report at exit, which could otherwise change the exit
    // codes the tests check; a build without that sanitizer ignores it.
    std::vector<std::string> env{"HOME=" + (tmp_->path / "home-dir").string(), "PATH=/usr/bin:/bin",
                                 "ASAN_OPTIONS=detect_leaks=0"};
    env.insert(env.end(), more_env.begin(), more_env.end());
    return Program(std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node",
                   std::move(args), std::move(env));
  }

  // curl's arguments for a POST of `body` to `path`, the answer's head and body into files.
  static std::vector<std::string> curl_args(const std::string& path,
                                            const std::string& content_type,
                                            const std::string& body,
                                            const std::vector<std::string>& headers,
                                            const std::string& name) {
    // `name` keeps the files of calls apart: "watch" gives watch.request, watch.body and
    // watch.head. Two calls running at once need different names, or they write over each other's
    // files; the open watch therefore does not use curl()'s "call".
    write_all(tmp_->path / (name + ".request"), body);
    // With the body sent to -o and the head to -D, the code from -w is all that reaches standard
    // output, where curl() reads it. --data-binary sends the file byte for byte, while plain -d
    // would drop line breaks and damage a binary message.
    std::vector<std::string> args{"-sS",
                                  "-o",
                                  (tmp_->path / (name + ".body")).string(),
                                  "-D",
                                  (tmp_->path / (name + ".head")).string(),
                                  "-w",
                                  "%{http_code}",
                                  "-X",
                                  "POST",
                                  "-H",
                                  "Content-Type: " + content_type,
                                  "--data-binary",
                                  "@" + (tmp_->path / (name + ".request")).string()};
    // A header given here replaces the one curl would send by itself, which is how a test can set
    // its own Host.
    for (const auto& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.push_back(url(path));
    return args;
  }

  static Answer curl(const std::string& path, const std::string& content_type,
                     const std::string& body, const std::vector<std::string>& headers = {}) {
    Program call("/usr/bin/curl", curl_args(path, content_type, body, headers, "call"),
                 {"PATH=/usr/bin:/bin"});
    // Exit code 0 speaks for the transfer alone: without --fail, curl also exits with 0 on a 403
    // or 404, so refusals pass here and are judged by their status. It is an EXPECT because an
    // ASSERT cannot return from a function that yields a value.
    EXPECT_EQ(call.finish(30s), 0) << call.err;
    Answer a;
    a.status = std::atoi(call.out.c_str());
    a.headers = read_all(tmp_->path / "call.head");
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can be.
    for (char& c : a.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.body = read_all(tmp_->path / "call.body");
    return a;
  }

  // For calls with one message each way: the body is the bare encoded message, without the
  // envelope that a streaming call puts around it.
  static Answer unary(const std::string& method, const Bytes& message,
                      const std::vector<std::string>& headers = {}) {
    return curl(kService + method, "application/proto", text_of(message), headers);
  }

  // Static because gtest makes a new fixture object for each test, while the member and its folder
  // last for the whole suite.
  static test_support::TempFolder* tmp_;
  static Program* serve_;
  static unsigned short port_;
};

test_support::TempFolder* ControlApi::tmp_ = nullptr;
Program* ControlApi::serve_ = nullptr;
unsigned short ControlApi::port_ = 0;

TEST_F(ControlApi, GetClusterOverCurlInBinaryAndJson) {
  const Answer got = unary("GetCluster", v1::GetClusterRequest{}.encode_to_bytes());
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.headers.find("content-type: application/proto"), std::string::npos) << got.headers;
  EXPECT_NE(got.headers.find("x-frame-options: deny"), std::string::npos) << got.headers;
  auto decoded = v1::GetClusterResponse::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(got.body.data()), got.body.size()));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_TRUE(decoded->cluster);
  EXPECT_EQ(decoded->cluster->name, "Test home");

  // The same answer in the JSON form; a type of neither codec is refused as Connect refuses it.
  const Answer json = curl(std::string(kService) + "GetCluster", "application/json", "{}");
  EXPECT_EQ(json.status, 200) << json.body;
  EXPECT_NE(json.headers.find("content-type: application/json"), std::string::npos) << json.headers;
  auto read = v1::GetClusterResponse::from_json(json.body);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_TRUE(read->cluster);
  EXPECT_EQ(read->cluster->name, "Test home");
  // The body is the same "{}" that was just accepted as JSON, so only the content type can cause
  // the refusal.
  const Answer other = curl(std::string(kService) + "GetCluster", "text/plain", "{}");
  EXPECT_EQ(other.status, 415);
  EXPECT_NE(other.headers.find("accept-post: application/proto, application/json"),
            std::string::npos)
      << other.headers;
}

TEST_F(ControlApi, WatchStreamsARenameAsItIsApplied) {
  // Runs beside the test while the calls below are made; its answer is read from the file it is
  // still writing.
  Program watch(
      "/usr/bin/curl",
      [&] {
        auto args = curl_args(
            std::string(kService) + "WatchCluster", "application/connect+proto",
            test_support::connect_envelope(text_of(v1::WatchClusterRequest{}.encode_to_bytes())),
            {}, "watch");
        // -N stops curl from buffering its output, so each message reaches the file as it arrives.
        // --max-time ends curl by itself after 40 s, the sum of the two waits of at most 20 s
        // below. The options go in front, leaving the URL last.
        args.insert(args.begin(), {"-N", "--max-time", "40"});
        return args;
      }(),
      {"PATH=/usr/bin:/bin"});
  const fs::path stream = tmp_->path / "watch.body";
  // The names of the snapshots that arrived so far.
  auto snapshot_names = [&] {
    std::vector<std::string> names;
    // The file is read again from its beginning each time, so the list grows: after the rename it
    // holds the old name and the new one.
    for (const auto& [flags, payload] : test_support::connect_envelopes(read_all(stream))) {
      // In Connect's envelopes, flag 1 marks a compressed message and flag 2 the end of the
      // stream, so 0 rules out both.
      EXPECT_EQ(flags, 0) << "a watch never ends by itself";
      auto r = v1::WatchClusterResponse::decode(
          std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
      EXPECT_TRUE(r.has_value());
      if (r && r->snapshot()) names.push_back(r->snapshot()->name);
    }
    return names;
  };
  auto wait_for_name = [&](const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      const auto names = snapshot_names();
      // Looks through all names so far and not just the newest, so a snapshot followed quickly by
      // another is still found.
      if (std::find(names.begin(), names.end(), name) != names.end()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  // Must hold before the rename is sent. Otherwise the new name could arrive as the watch's first
  // snapshot, and the test would no longer show that an open watch hears of changes.
  ASSERT_TRUE(wait_for_name("Test home")) << "the watch begins with the cluster as it is";

  v1::UpdateClusterRequest rename;
  rename.name = "Renamed home";
  const Answer renamed = unary("UpdateCluster", rename.encode_to_bytes());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_TRUE(wait_for_name("Renamed home")) << "the rename arrives on the open watch";
  // Still running means that the rename came over the same stream, without the server closing it.
  EXPECT_TRUE(watch.running()) << watch.err;

  rename.name = "Test home";  // as the other tests expect it
  EXPECT_EQ(unary("UpdateCluster", rename.encode_to_bytes()).status, 200);
}

TEST_F(ControlApi, RefusalsAndPagesOfOtherSites) {
  v1::RemoveMemberRequest remove;
  // A well-formed node id (the public key of RFC 8032's first test) of no member.
  remove.member.emplace().ed25519_public_key =
      *from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Because the id is well formed, the call gets as far as looking for the member and answers 404.
  // An id that is malformed is refused differently, as invalid_argument, which the Python client's
  // test covers.
  const Answer refused = unary("RemoveMember", remove.encode_to_bytes());
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"code":"not_found","message":"no such member"})");
  EXPECT_NE(refused.headers.find("tavrin-refusal: member.none"), std::string::npos)
      << refused.headers;

  // This refusal has another shape than the one above: an "error" object with a message and a
  // type, in place of Connect's code and message.
  const Answer foreign = unary("GetCluster", v1::GetClusterRequest{}.encode_to_bytes(),
                               {"Origin: https://evil.example"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(
      foreign.body,
      R"({"error":{"message":"a page of another site may not use this device's agent","type":"permission_error"}})");
  const Answer rebound =
      unary("GetCluster", v1::GetClusterRequest{}.encode_to_bytes(), {"Host: evil.example"});
  EXPECT_EQ(rebound.status, 403);
}

TEST_F(ControlApi, AnAddressOffLoopbackWantsAKeyAtStart) {
  // Compared word for word, including the address as it was given to --api, so a change of the
  // program's wording has to be made here too.
  const std::string expected =
      "the control API on 0.0.0.0:0 would let other devices run models and change the cluster: set "
      "TAVRIN_API_KEY, which they must then give";
  // A member, and a device of no cluster yet.
  Program create =
      node({"--data", (tmp_->path / "other").string(), "create", "--name", "Other home"});
  ASSERT_EQ(create.finish(), 0) << create.err;
  // "other" was created just above, in a folder apart from the suite's home; nothing was created
  // in "lone", so it stands for the device without a cluster.
  for (const std::string data : {"other", "lone"}) {
    SCOPED_TRACE(data);
    Program refused = node({"--data", (tmp_->path / data).string(), "serve", "--listen",
                            "127.0.0.1:" + std::to_string(test_support::free_loopback_port(false)),
                            "--api", "0.0.0.0:0"},
                           {"TAVRIN_API_KEY="});
    // The program has to end by itself with a failure; a warning followed by serving would not do.
    EXPECT_NE(refused.finish(), 0);
    EXPECT_NE((refused.out + refused.err).find(expected), std::string::npos)
        << refused.out << refused.err;
  }
  // 127.0.0.1 as a dual-stack socket names it admits only this computer's callers too: no key.
  const unsigned short port = test_support::free_loopback_port(true);
  // The brackets keep the address's own colons apart from the one before the port. The port is
  // chosen beforehand, and not left as 0, because curl has to reach it below.
  Program mapped = node({"--data", (tmp_->path / "other").string(), "serve", "--listen",
                         "127.0.0.1:" + std::to_string(test_support::free_loopback_port(false)),
                         "--api", "[::ffff:127.0.0.1]:" + std::to_string(port)},
                        {"TAVRIN_API_KEY="});
  ASSERT_TRUE(mapped.wait_for("Other home — 1 members.")) << mapped.out << mapped.err;
  // Called directly because curl() goes to the suite's member on port_, not to this one. The body
  // is thrown away, so the output is the status code alone.
  Program call("/usr/bin/curl",
               {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                "Content-Type: application/proto", "--data-binary", "",
                "http://127.0.0.1:" + std::to_string(port) + kService + "GetCluster"},
               {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(call.finish(30s), 0) << call.err;
  EXPECT_EQ(call.out, "200");
}

// The Connect project's Python client, used as it comes, with its message classes and the service's
// client made from the API's .proto files as protoc reads them: unary calls, a server stream and a
// refusal, with binary messages and with JSON ones; and, as the client comes, gzipping its
// requests, told that they are taken uncompressed only.
TEST_F(ControlApi, ConnectPythonClientInBinaryAndJson) {
  auto python = test_support::python_program();
  ASSERT_TRUE(python) << python.error();
  const fs::path protos = fs::path(TAVRIN_SOURCE_DIR) / "node/tavrin-protocol/proto";
  const fs::path descriptors = tmp_->path / "tavrin.binpb";
  // --include_imports puts the files that the API's .proto files import into the same set, so the
  // client can build its classes from this one file.
  std::vector<std::string> protoc_args{"--descriptor_set_out=" + descriptors.string(),
                                       "--include_imports", "-I", protos.string()};
  // The files are named relative to the -I folder, as in tavrin/v1/service.proto, the form in
  // which protoc resolves imports.
  for (const auto& f : fs::directory_iterator(protos / "tavrin/v1"))
    if (f.path().extension() == ".proto")
      protoc_args.push_back("tavrin/v1/" + f.path().filename().string());
  Program protoc("/usr/bin/protoc", protoc_args, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(protoc.finish(60s), 0) << protoc.err;

  const fs::path script = fs::path(TAVRIN_SOURCE_DIR) / "tests/system/service/connect_client.py";
  for (const char* format : {"binary", "json"}) {
    SCOPED_TRACE(format);
    Program client(python->string(),
                   {script.string(), descriptors.string(), "http://" + api_address(), format},
                   {"HOME=" + (tmp_->path / "home-dir").string(), "PATH=/usr/bin:/bin"});
    EXPECT_EQ(client.finish(60s), 0) << client.err;
    // The whole output is compared, order included, and is the same for both formats. It relies on
    // the cluster being called "Test home", so the watch test has to undo its rename.
    EXPECT_EQ(
        client.out,
        "cluster: Test home\nwatched: Test home\nrefused: invalid_argument: not a member id\n"
        "too large: resource_exhausted: the request's body is too large\n"
        "compressed call: unimplemented: compressed requests are not taken (gzip): send them "
        "uncompressed\n"
        "compressed stream: unimplemented: compressed requests are not taken (gzip): send them "
        "uncompressed\n")
        << client.err;
  }
}

}  // namespace
}  // namespace tavrin
