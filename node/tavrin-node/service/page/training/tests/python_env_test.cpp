// The training environment's making with fake tools on a search path of the test's own and the
// release on a loopback HTTPS site: the release listing's reading, the archive's download and
// check, the logged commands and the five steps.
#include "tavrin/service/page/training/python_env.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <optional>

#include "tavrin/platform/process.hpp"
#include "tavrin/service/page/jobs/job_files.hpp"
#include "tavrin/service/page/jobs/route_helpers.hpp"
#include "tavrin/standins/package_site.hpp"
#include "tavrin/test_support/tls_server.hpp"
#include "tool_fixture.hpp"

using namespace tavrin;
using namespace tavrin::service::page::training;
namespace jobs = tavrin::service::page::jobs;
using J = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The name the listing's reader takes. The two neighbours in the next test differ from it in one
// part each, the platform or the Python version, so every part of the match is put to the test.
const std::string kAsset = "cpython-3.12.8+20250106-x86_64-unknown-linux-gnu-install_only.tar.gz";

// A null address or digest leaves its key out altogether, so the cases below show the reader an
// absent key and not one that holds null.
J asset(const std::string& name, J address, J digest) {
  J a{{"name", name}};
  if (!address.is_null()) a["browser_download_url"] = address;
  if (!digest.is_null()) a["digest"] = digest;
  return a;
}

// The reader takes plain text and needs no site, so each listing is written inline and a refusal
// is compared with the header's own constant.
TEST(PortableListing, ReadsTheMatchingAssetOrSaysWhatIsMissing) {
  // A digest in the form of SHA-256: 32 bytes as 64 hex digits. The reader has no archive to
  // compare it with and only hands it on.
  const std::string sha(64, 'a');
  const J other = asset("cpython-3.12.8+20250106-x86_64-pc-windows-msvc-install_only.tar.gz",
                        "https://h/w.tar.gz", "sha256:" + sha);
  const J older = asset("cpython-3.11.9+20250106-x86_64-unknown-linux-gnu-install_only.tar.gz",
                        "https://h/o.tar.gz", "sha256:" + sha);
  struct Case {
    const char* what;
    std::string listing;
    std::string_view error;  // empty: taken
  };
  // In nlohmann::json a braced list of pairs headed by strings becomes an object and a braced list
  // of objects an array, so these read {"assets": [...]}. The neighbour comes first in the last
  // case: taking simply the first asset would give w.tar.gz and fail.
  const Case cases[] = {
      {"no JSON", "<html>rate limited</html>", kNoListing},
      {"empty", "", kNoListing},
      {"no assets", J{{"tag_name", "x"}}.dump(), kNoAsset},
      {"no matching asset", J{{"assets", {other, older}}}.dump(), kNoAsset},
      {"no address", J{{"assets", {other, asset(kAsset, nullptr, "sha256:" + sha)}}}.dump(),
       kNoAddress},
      {"http address", J{{"assets", {asset(kAsset, "http://h/p.tar.gz", "sha256:" + sha)}}}.dump(),
       kNotHttps},
      {"no digest", J{{"assets", {asset(kAsset, "https://h/p.tar.gz", nullptr)}}}.dump(),
       kNoDigest},
      {"another algorithm",
       J{{"assets", {asset(kAsset, "https://h/p.tar.gz", "sha512:" + sha)}}}.dump(), kNoDigest},
      {"taken", J{{"assets", {other, asset(kAsset, "https://h/p.tar.gz", "sha256:" + sha)}}}.dump(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = pick_portable_python(c.listing);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->address, "https://h/p.tar.gz");
      // The digest comes back bare: "sha256:" is cut off and the 64 digits are left, the form that
      // file_sha256_hex gives too.
      EXPECT_EQ(got->sha256, sha);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// The release's site, trusted as this system's only authority while the test runs.
struct Making : fixture::ToolFixture {
  // Declared first, as the paths below are built from it in this order, and destroyed last, so the
  // folder outlives the site that serves from it.
  test_support::TempFolder tmp;
  fs::path data = tmp / "data";
  fs::path calls = tmp / "calls.txt";
  fs::path root = tmp / "site";
  fs::path archive = root / "p.tar.gz";
  // Empty until SetUp has made the folder that it is given.
  std::optional<standins::PackageSite> site;
  // The wheel addresses are only handed to fake interpreters as arguments, so nothing has to
  // answer at them.
  EnvironmentSources sources{"", "https://127.0.0.1:1/cu128", "https://127.0.0.1:1/cpu", ""};

  void SetUp() override {
    fixture::ToolFixture::SetUp();
    fs::create_directories(data);
    fs::create_directories(root);
    site.emplace(tmp / "certs", root);
    // The site's address is known only once the site is there, so the listing's address is filled
    // in here and not in the member's initialiser.
    sources.python_releases = site->address() + "/latest.json";
    ::setenv("SSL_CERT_FILE", site->ca_file().c_str(), 1);
  }
  // The variable belongs to the whole process. Left set, it would point later tests at a
  // certificate file whose folder is gone.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    fixture::ToolFixture::TearDown();
  }
  // A Python that says `version` and makes a "venv" whose interpreter notes its arguments.
  std::string python_body(const std::string& version) const {
    // Any -c call prints the version and ends. For "-m venv FOLDER" the folder is $3, and a second
    // script is written to its bin/python. The single quotes keep "$*" unexpanded until that
    // script runs, so it adds its own arguments, one line a call, to the calls file.
    return "if [ \"$1\" = -c ]; then echo " + version +
           "; exit 0; fi\n"
           "if [ \"$2\" = venv ]; then mkdir -p \"$3/bin\"\n"
           "printf '#!/bin/sh\\necho \"$*\" >> " +
           calls.string() + "\\n' > \"$3/bin/python\"; chmod 755 \"$3/bin/python\"; fi";
  }
  // A portable build as a tarball on the site, and the listing naming it.
  void portable_release() {
    const fs::path tree = tmp / "tree";
    script(tree / "python" / "bin" / "python3", python_body("3.12"));
    // With -C the archive's top entry is "python" and not the path of the temporary folder, so
    // unpacking gives python/bin/python3.
    auto packed =
        platform::run_and_wait({"tar", "-czf", archive.string(), "-C", tree.string(), "python"});
    // ASSERT_ needs a function that returns void, so the results are left on the site. A failure
    // returns from this helper alone, not from the test that called it.
    ASSERT_TRUE(packed && packed->code == 0);
    // Taken from the archive just packed: a tarball holds its files' times, so its digest differs
    // from run to run and cannot be a constant.
    const auto sha = jobs::file_sha256_hex(archive);
    ASSERT_TRUE(sha);
    test_support::write_all(
        root / "latest.json",
        J{{"assets", {asset(kAsset, site->address() + "/p.tar.gz", "sha256:" + *sha)}}}.dump());
  }
  std::string log() const { return test_support::read_all(data / "train-env.log"); }
};

TEST_F(Making, AMismatchingArchiveIsDeletedAndNotUnpacked) {
  test_support::write_all(archive, "not the release file\n");
  // The site serves the file without trouble, so the refusal comes from comparing the digest and
  // not from the download.
  auto got = fetch_portable_python(data, {site->address() + "/p.tar.gz", std::string(64, '0')});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kDigestDiffers);
  // The folder was made and stays, so the next line shows that the file was deleted and not merely
  // that nothing was ever written.
  EXPECT_TRUE(fs::is_directory(data / "python-base"));
  EXPECT_FALSE(fs::exists(data / "python-base" / "python.tar.gz"));
  // The log writes "$ " before a command when it begins, so this rules out even a tar that started
  // and failed.
  EXPECT_EQ(log().find("$ tar"), std::string::npos);
}

// A server of the archive whose answers follow a script, the last one over and over.
struct ScriptedArchive {
  // The handler keeps its own copy of the answers, since the constructor's parameter is gone by
  // the time a request comes.
  explicit ScriptedArchive(const fs::path& ca_file, std::vector<std::string> answers)
      : server(ca_file,
               [this, answers](
                   test_support::TlsLoopbackServer::Stream stream) -> boost::asio::awaitable<void> {
                 boost::beast::flat_buffer buffer;
                 boost::beast::http::request<boost::beast::http::string_body> request;
                 // The request is read whole but its path is not looked at, so a redirect to
                 // /elsewhere is answered by the same script.
                 co_await boost::beast::http::async_read(stream, buffer, request,
                                                         boost::asio::use_awaitable);
                 const std::size_t n = asked++;
                 // The index stops at the last answer: with a single 503, the third request has n
                 // = 2 and takes min(2, 0) = 0, the 503 again.
                 const std::string& out = answers[std::min(n, answers.size() - 1)];
                 co_await boost::asio::async_write(stream, boost::asio::buffer(out),
                                                   boost::asio::use_awaitable);
                 boost::system::error_code ec;
                 // An error in the TLS goodbye, such as a client that has already closed, goes
                 // into ec and is dropped, and does not end the coroutine with an exception.
                 co_await stream.async_shutdown(
                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
               }) {}
  std::string address() const {
    return "https://127.0.0.1:" + std::to_string(server.port()) + "/p.tar.gz";
  }
  // Atomic because the handler counts while the test's thread is inside the download. Declared
  // before the server, so that it exists before the first request and until the server is gone.
  std::atomic<std::size_t> asked{0};
  test_support::TlsLoopbackServer server;
};

// The reason is a plain X, so the words expected below, such as "Service Unavailable", must come
// from the number. A header in `extra` brings its own line end, as the blank line that closes the
// head follows directly.
std::string status_answer(unsigned status, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-length: 0\r\n" + extra + "\r\n";
}

TEST_F(Making, TheDownloadFollowsRedirectsAndTriesAgainOnlyOnTheServersTrouble) {
  portable_release();
  const auto sha = jobs::file_sha256_hex(archive);
  ASSERT_TRUE(sha);
  const std::string body = test_support::read_all(archive);
  const std::string file =
      "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // `tries` is the number of requests the server sees, and a followed redirect is one of them.
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    std::size_t tries;
    std::string error;  // after the address; empty: downloaded
  };
  // In the first case request 1 gets 503, request 2 the redirect and request 3 the file: three
  // requests but only two tries, as following a redirect is no new try. A 404 is final at once,
  // and a plain http address is refused without being asked.
  const Case cases[] = {
      {"busy once, then sent elsewhere",
       {status_answer(503), status_answer(302, "location: /elsewhere\r\n"), file},
       3,
       ""},
      {"busy every time", {status_answer(503)}, 3, " answered 503 Service Unavailable"},
      {"not there", {status_answer(404)}, 1, " answered 404 Not Found"},
      {"sent to plain http",
       {status_answer(302, "location: http://127.0.0.1:1/p\r\n")},
       1,
       " redirected to http://127.0.0.1:1/p, which is not an https:// address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is only ever added to, and the checks below look at its very beginning, so each case
    // starts with an empty folder.
    fs::remove_all(data);
    fs::create_directories(data);
    // A new server for each case lets `asked` start at 0. Its certificate then takes the place of
    // the site's in SSL_CERT_FILE until TearDown.
    ScriptedArchive server(tmp / "scripted.pem", c.answers);
    ::setenv("SSL_CERT_FILE", server.server.ca_file().c_str(), 1);
    auto got = fetch_portable_python(data, {server.address(), *sha});
    EXPECT_EQ(server.asked, c.tries);
    const std::string text = log();
    EXPECT_TRUE(text.starts_with("\n$ download " + server.address() + " to " +
                                 (data / "python-base" / "python.tar.gz").string() + "\n"))
        << text;
    // Holds for both outcomes: after unpacking the archive is no longer needed, and after a
    // failure no partial file may be left.
    EXPECT_FALSE(fs::exists(data / "python-base" / "python.tar.gz"));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, portable_python(data));
      EXPECT_NE(text.find("trying again in 1 s (1 of 3 tries made)\n"), std::string::npos) << text;
      EXPECT_NE(text.find(" MiB (100%)\n"), std::string::npos) << text;
      EXPECT_NE(text.find("\n$ tar -xzf"), std::string::npos) << text;
    } else {
      ASSERT_FALSE(got);
      const std::string where = "127.0.0.1:" + std::to_string(server.server.port());
      EXPECT_EQ(got.error().message,
                "the download of " + server.address() + " failed: " + where + c.error);
      // The log ends with the same reason as the returned message, so a reader of the log alone
      // sees why it stopped.
      EXPECT_TRUE(text.ends_with(where + c.error + "\n")) << text;
    }
  }
}

TEST_F(Making, ALoggedCommandKeepsBothOutputsAndAFailureEndsWithItsLastLines) {
  ASSERT_TRUE(run_logged(data, "sh", {"-c", "echo first"}));
  // Both outputs go to one log in the order written. The message takes the last three lines that
  // are not blank: the empty line and the one of two spaces are passed over, and "one" is already
  // too far back.
  auto failed = run_logged(data, "sh",
                           {"-c",
                            "echo one; echo; echo two >&2; echo '  '; echo three; "
                            "echo four; exit 3"});
  ASSERT_FALSE(failed);
  // The message names the program and its first argument only; the whole command stands in the
  // log.
  EXPECT_EQ(failed.error().message, "sh -c ended with exit code: 3: two / three / four");
  EXPECT_EQ(log(),
            "\n$ sh -c echo first\nfirst\n"
            "\n$ sh -c echo one; echo; echo two >&2; echo '  '; echo three; echo four; exit 3\n"
            "one\n\ntwo\n  \nthree\nfour\n");
  auto missing = run_logged(data, "no-such-program", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("no-such-program did not start: "))
      << missing.error().message;
}

// Built from the same list that the making uses, so a changed package needs no change in the
// tests.
std::string packages_call() {
  std::string line = "-m pip install";
  for (auto p : kEnvironmentPackages) line += " " + std::string(p);
  return line;
}

TEST_F(Making, TheBasePythonIsFoundHereOrTheCheckedPortableOne) {
  struct Case {
    const char* what;
    const char* python3_says;
    bool forced;
    bool portable;
  };
  // 3.13 is not taken although it is newer, while 3.11 is.
  const Case cases[] = {
      {"only 3.13 here", "3.13", false, true},
      {"3.11 here", "3.11", false, false},
      {"3.11 here, the portable one forced", "3.11", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    fs::create_directories(data);
    // The fake interpreters append to this file, so lines from the case before would be counted as
    // this one's.
    fs::remove(calls);
    // The release is there in the second case too, so the missing download is the code's choice
    // and not for want of a site.
    portable_release();
    tool("python3", python_body(c.python3_says));
    // With the value 0 the portable Python is still expected: 0 does not mean off.
    if (c.forced) ::setenv("TAVRIN_PYTHON_PORTABLE", "0", 1);
    // The result is checked only after the variable is unset, as a failing ASSERT_ returns at once
    // and would leave it set for other tests.
    auto made = prepare_python_env(data, 1234, sources);
    ::unsetenv("TAVRIN_PYTHON_PORTABLE");
    ASSERT_TRUE(made) << made.error().message;
    const std::string text = log();
    const std::string venv = " -m venv " + (data / "train-env").string() + "\n";
    if (c.portable) {
      EXPECT_NE(text.find("\n$ download " + site->address() + "/p.tar.gz to "), std::string::npos)
          << text;
      EXPECT_NE(text.find("\n$ tar -xzf"), std::string::npos) << text;
      EXPECT_NE(text.find("\n$ " + portable_python(data).string() + venv), std::string::npos)
          << text;
      EXPECT_FALSE(fs::exists(data / "python-base" / "python.tar.gz"));
    } else {
      EXPECT_EQ(text.find("$ download"), std::string::npos) << text;
      EXPECT_NE(text.find("\n$ python3" + venv), std::string::npos) << text;
    }
    EXPECT_EQ(test_support::read_all(calls),
              "-m pip install --upgrade pip\n"
              "-m pip install torch torchvision torchaudio --index-url https://127.0.0.1:1/cpu\n" +
                  packages_call() + "\n");
    const auto state = jobs::read_json_file(data / "train-env.json");
    // The making leaves the record at its last step, still running, with the start time it was
    // given. It does not write the end. Comparing the dump checks the order of the keys as well.
    EXPECT_EQ(state.dump(),
              R"({"state":"running","step":5,"of":5,"doing":"packages","started":1234})");
  }
}

TEST_F(Making, AMadeEnvironmentIsOnlyUpdatedWithTheWheelsTheDriverCallsFor) {
  struct Case {
    const char* what;
    const char* driver;  // the body of nvidia-smi; none: no driver
    bool cuda;
  };
  // A driver that hangs is given up at the listing's limit: the making goes on without CUDA and
  // ends, so that the next making is not refused as one going on.
  const Case cases[] = {{"no NVIDIA driver", nullptr, false},
                        {"an NVIDIA driver answers", "[ \"$1\" = -L ] && echo 'GPU 0: Fake'", true},
                        {"an NVIDIA driver hangs", "echo 'GPU 0: Fake'; exec sleep 600", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(calls);
    fs::remove(bin / "nvidia-smi");
    if (c.driver) tool("nvidia-smi", c.driver);
    // An interpreter already in the environment's place makes this an update: no venv is made and
    // no base Python is needed.
    script(environment_python(data), "echo \"$*\" >> " + calls.string());
    sources.package_index = "https://127.0.0.1:1/simple";
    ASSERT_TRUE(prepare_python_env(data, 1, sources));
    // The package index is added to the first and the last call only. The torch call keeps the
    // address of its own wheels, cu128 or cpu.
    EXPECT_EQ(test_support::read_all(calls),
              "-m pip install --upgrade pip --index-url https://127.0.0.1:1/simple\n"
              "-m pip install torch torchvision torchaudio --index-url https://127.0.0.1:1/" +
                  std::string(c.cuda ? "cu128" : "cpu") + "\n" + packages_call() +
                  " --index-url https://127.0.0.1:1/simple\n");
    // The folder is not emptied between cases, so this holds for the log of all the makings so
    // far.
    EXPECT_EQ(log().find("venv"), std::string::npos);
  }
}

TEST_F(Making, AFailingStepEndsTheMakingWithItsMessage) {
  // In "-m pip install torch" the fourth argument is torch, while in the upgrade of pip it is
  // --upgrade. So the first call succeeds and the second fails.
  script(environment_python(data),
         "if [ \"$4\" = torch ]; then echo 'Looking in indexes'; echo 'ERROR: No matching "
         "distribution found for torch'; exit 1; fi");
  auto made = prepare_python_env(data, 1, sources);
  ASSERT_FALSE(made);
  // The step printed two lines, so the third of the last three is the command's own "$" line from
  // the log.
  EXPECT_EQ(made.error().message,
            environment_python(data).string() + " -m ended with exit code: 1: $ " +
                environment_python(data).string() +
                " -m pip install torch torchvision torchaudio "
                "--index-url https://127.0.0.1:1/cpu / Looking in indexes / ERROR: No matching "
                "distribution found for torch");
  // The record stays at the step that failed, which tells where the making stopped.
  EXPECT_EQ(jobs::read_json_file(data / "train-env.json")["doing"], "torch");
}

}  // namespace
