// An update rolled out over four members on loopback, each made with `create`, `invite` and `join`
// and running `serve`. The update is loaded on the first member and offered; the members whose
// wave has come fetch their installer from it, hand it to the desktop app through the control API
// and are seen updating in the cluster's status, while a member of the next wave fetches nothing.
// Archives that fail the check are refused with their texts and offer nothing; a stopped rollout
// is fetched by no member that starts afterwards; and the first member's report reaches a
// stand-in of the maker's service, signed, without the secrets planted in its problem log.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/common/encoding.hpp"
#include "tavrin/common/files.hpp"
#include "tavrin/device/report_setting.hpp"
#include "tavrin/membership/token.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/standins/centre.hpp"
#include "tavrin/standins/update.hpp"
#include "tavrin/test_support/device_profile.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"
#include "tavrin/v1/service.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test_support::Program;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// A service runs its update pass on the follower's next two-second tick after it learnt of a
// rollout, with room for a crowded machine.
constexpr std::chrono::seconds kPassAfterNews = 10s;

// This build's platform as an offer names it.
constexpr std::string_view kPlatform = "linux-x86_64";
// A key of the model-serving API: 43 characters of unpadded base64url.
constexpr std::string_view kPlantedKey = "tK9vQ2xL7mP4rS8wZ1aB6cD3eF5gH0jN2kM4nX7yU9o";
// The same, as an earlier program may have left it in the problem log unscrubbed.
constexpr std::string_view kOldKey = "Zq81_mNoP3rsT5uvW7xyA9bcD2efG4hiJ6klM8noP0q";

using test_support::read_all;

using test_support::write_all;

std::string sha256_hex(std::string_view data) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size());
  return to_hex(digest);
}

template <class Message>
std::optional<Message> decode_text(const std::string& body) {
  auto decoded =
      Message::decode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The end of a service's log, where a failure shows.
std::string last_of(const std::string& log) {
  return log.size() > 6000 ? log.substr(log.size() - 6000) : log;
}

struct Answer {
  int status = 0;
  std::string body;
};

// The members in the order of a rollout's waves for `version`: by the SHA-256 of the version
// followed by the member's id.
std::vector<std::string> wave_order(const std::string& version, std::vector<std::string> ids) {
  std::ranges::sort(ids, [&](const std::string& a, const std::string& b) {
    return std::pair(sha256_hex(version + a), a) < std::pair(sha256_hex(version + b), b);
  });
  return ids;
}

// A program that records its fatal errors in `data` ends with one whose text is `message`: the
// problem hook appends its line to the problem log, as it does for `serve`.
void die_with(const fs::path& data, const std::string& message) {
  const pid_t child = fork();
  if (child == 0) {
    device::problem_log(data, "linux");
    std::thread([&] { throw std::runtime_error(message); }).join();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
}

class UpdatesSystem : public ::testing::Test {
 protected:
  struct Member {
    std::string name;
    fs::path data;
    unsigned short peer = 0, api = 0;
    std::string id;  // hexadecimal
    std::optional<Program> serve;
  };

  static void SetUpTestSuite() {
    tmp_ = new test_support::TempFolder();
    key_ = new standins::UpdateKey(standins::make_update_key());
    for (const char* n : {"a", "b", "c", "d"})
      members_.push_back(Member{n, tmp_->path / n, test_support::free_loopback_port(false),
                                test_support::free_loopback_port(true), "", std::nullopt});
    Member& first = members_[0];

    Program create = node(first.data, {"create", "--name", "Updates"});
    ASSERT_EQ(create.finish(), 0) << create.err;
    for (std::size_t i = 1; i < members_.size(); ++i) {
      Program invite =
          node(first.data,
               {"invite", "--listen", "127.0.0.1:" + std::to_string(first.peer), "--minutes", "2"});
      ASSERT_TRUE(invite.wait_for("Waiting for the device")) << invite.out << invite.err;
      const std::string ticket = test_support::line_after(invite.out, "  tavrin-node join ");
      Program join =
          node(members_[i].data, {"join", ticket, "--name", "member-" + members_[i].name});
      ASSERT_TRUE(invite.wait_for("Do the symbols match? [y/N] ")) << invite.out << invite.err;
      invite.type("y\n");
      ASSERT_EQ(join.finish(), 0) << join.err;
      ASSERT_EQ(invite.finish(), 0) << invite.err;
    }
    for (auto& m : members_) {
      auto key = network::load_or_create_node_key(m.data / "node.key");
      ASSERT_TRUE(key);
      m.id = key->id().text();
    }

    // Two fatal errors in the first member's problem log before its service starts: one recorded
    // by the problem hook, one in a line an earlier program wrote without scrubbing it.
    ASSERT_NO_FATAL_FAILURE(die_with(first.data, planted_message()));
    std::ofstream(first.data / device::kProblemsFile, std::ios::app)
        << Json{{"at", 1},
                {"kind", "panic"},
                {"message", fmt::format("token {} in /home/bob/notes", kOldKey)},
                {"platform", "linux"},
                {"version", "0.1.0"}}
               .dump()
        << "\n";

    // The maker's service, which knows the cluster by its public key; the owner allows reporting.
    auto secret = read_file(first.data / "cluster.key", 64);
    ASSERT_TRUE(secret && secret->size() == 32);
    const auto cluster =
        membership::ClusterKey::from_secret(std::span<const std::uint8_t, 32>(secret->data(), 32));
    cluster_id_ = cluster.id().text();
    centre_ = new standins::CentreStandin(tmp_->path / "centre", cluster.id().bytes);
    Program report =
        node(first.data, {"report", "on", "--url", centre_->address() + "/console/report"});
    ASSERT_EQ(report.finish(), 0) << report.err;

    write_all(first.data / "presence", std::to_string(std::time(nullptr)));
    for (auto& m : members_) start(m);
    for (const char* n : {"member-b", "member-c", "member-d"})
      ASSERT_TRUE(first.serve->wait_for(std::string(n) + " (Linux) is in the cluster.", 120s))
          << first.serve->out << last_of(first.serve->err);
    // The creator's person record (an administrator) is applied from the cluster log a moment
    // later.
    ASSERT_TRUE(eventually(
        [&] {
          auto c = cluster_of(first);
          return c && std::ranges::any_of(c->people,
                                          [](const v1::Person& p) { return p.role == "admin"; });
        },
        60s))
        << "the creator is an administrator of the cluster";
    ready_ = true;
  }

  static void TearDownTestSuite() {
    for (auto& m : members_)
      if (m.serve) {
        m.serve->signal(SIGINT);
        m.serve->finish(30s);
      }
    members_.clear();
    delete centre_;
    centre_ = nullptr;
    delete key_;
    key_ = nullptr;
    delete tmp_;
    tmp_ = nullptr;
    ready_ = false;
  }

  void SetUp() override {
    if (!ready_) GTEST_FAIL() << "the cluster did not start";
  }

  static std::string planted_message() {
    return fmt::format(
        "the engine could not open /home/alice/models/private.gguf with the key {} from "
        "192.168.7.20:7600 for alice@example.org",
        kPlantedKey);
  }

  static std::vector<std::string> env() {
    return {"HOME=" + (tmp_->path / "home-dir").string(), "PATH=/usr/bin:/bin",
            "ASAN_OPTIONS=detect_leaks=0", "TAVRIN_UPDATE_KEY=" + key_->public_base64(),
            // The centre's own certificate, trusted as the system's authorities are.
            "SSL_CERT_FILE=" + (centre_ ? centre_->ca_file().string() : std::string())};
  }
  static Program node(const fs::path& data, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", data.string()});
    return Program(std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node",
                   std::move(args), env());
  }
  static void start(Member& m) {
    test_support::keep_device_profile(m.data);
    std::vector<std::string> args{"--data",
                                  m.data.string(),
                                  "serve",
                                  "--listen",
                                  "127.0.0.1:" + std::to_string(m.peer),
                                  "--api",
                                  "127.0.0.1:" + std::to_string(m.api)};
    std::vector<std::string> e = env();
    e.push_back("TAVRIN_LOG_FILTER=info");
    m.serve.emplace(std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node",
                    std::move(args), std::move(e));
    ASSERT_TRUE(m.serve->wait_for("This device is")) << m.serve->out << last_of(m.serve->err);
  }

  // True once `holds()` does, false when `limit` passed first; the services' outputs are read
  // meanwhile, so that none of them waits on a full pipe.
  static bool eventually(const std::function<bool()>& holds, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& m : members_)
        if (m.serve) m.serve->pump_now();
      if (holds()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(500ms);
    }
  }
  static void wait(std::chrono::seconds span) {
    (void)eventually([] { return false; }, span);
  }

  // curl against a member's control API; the answer's body is read from a file.
  static Answer curl(const Member& m, const std::string& path, std::vector<std::string> args) {
    const fs::path out = tmp_->path / "curl.out";
    fs::remove(out);
    args.insert(args.begin(),
                {"-sS", "--max-time", "60", "-o", out.string(), "-w", "%{http_code}"});
    args.push_back(fmt::format("http://127.0.0.1:{}{}", m.api, path));
    Program run("/usr/bin/curl", std::move(args), env());
    run.finish(70s);
    Answer a;
    a.status = std::atoi(run.out.c_str());
    a.body = read_all(out);
    return a;
  }
  static Answer get(const Member& m, const std::string& path) { return curl(m, path, {}); }
  static Answer call(const Member& m, const std::string& method, const Bytes& request) {
    const fs::path in = tmp_->path / "call.in";
    write_all(in, std::string(request.begin(), request.end()));
    return curl(m, "/tavrin.v1.ClusterService/" + method,
                {"-H", "Content-Type: application/proto", "--data-binary", "@" + in.string()});
  }
  static Answer upload(const Member& m, const fs::path& file) {
    return curl(m, "/updates/load",
                {"-H", "Content-Type: application/x-tar", "--data-binary", "@" + file.string()});
  }
  // A change of the cluster through a member's control API, its person present a moment ago.
  static Answer change(const Member& m, const std::string& method, const Bytes& request) {
    write_all(m.data / "presence", std::to_string(std::time(nullptr)));
    return call(m, method, request);
  }
  static Answer send_update(const Member& m, std::uint32_t at_once) {
    v1::SendUpdateRequest send;
    send.at_once = at_once;
    return change(m, "SendUpdate", send.encode_to_bytes());
  }
  static Answer stop_update(const Member& m) {
    return change(m, "StopUpdate", v1::StopUpdateRequest{}.encode_to_bytes());
  }
  static std::optional<v1::ClusterSnapshot> cluster_of(const Member& m) {
    const Answer a = call(m, "GetCluster", v1::GetClusterRequest{}.encode_to_bytes());
    auto got = a.status == 200 ? decode_text<v1::GetClusterResponse>(a.body) : std::nullopt;
    if (!got || !got->cluster) return std::nullopt;
    return std::move(*got->cluster);
  }
  static std::optional<v1::UpdateRollout> rollout_of(const Member& m) {
    auto c = cluster_of(m);
    if (!c || !c->update || c->update->version.empty()) return std::nullopt;
    return *c->update;
  }
  // What the status of `m` says the member `of` is updating to.
  static std::string updating_to(const Member& m, const Member& of) {
    auto c = cluster_of(m);
    if (!c) return {};
    for (const auto& d : c->devices)
      if (d.id && to_hex(d.id->ed25519_public_key) == of.id) return d.updating_to;
    return {};
  }

  // A signed update of `version` for Linux and Windows, as a tar archive.
  struct Update {
    std::string version, installer;  // the Linux installer's bytes
    fs::path folder, tar;
    std::string sha256() const { return sha256_hex(installer); }
  };
  static Update make_update(const std::string& name, const std::string& version) {
    Update u{version, "ELF installer of Tavrin " + version, tmp_->path / name,
             tmp_->path / (name + ".tar")};
    standins::write_update_folder(u.folder,
                                  {{"linux-x86_64", version, "Faster rings.",
                                    "tavrin_" + version + "_amd64.deb", u.installer, ""},
                                   {"windows-x86_64", version, "Faster rings.",
                                    "Tavrin_" + version + "_x64-setup.exe", "MZ " + version, ""}},
                                  *key_);
    standins::write_tar_of_folder(u.tar, u.folder);
    return u;
  }
  // Whether the status of `m` shows the rollout of `u` stopped.
  static bool stopped_at(const Member& m, const Update& u) {
    auto r = rollout_of(m);
    return r && r->version == u.version && r->stopped;
  }
  static fs::path kept(const Member& m, const Update& u) { return m.data / "updates" / u.sha256(); }
  // Whether `m` keeps the installer of `u`, whole.
  static bool holds(const Member& m, const Update& u) {
    return fs::exists(kept(m, u)) && read_all(kept(m, u)) == u.installer;
  }

  // The desktop app of `m` asks for its channel file and the installer it names, and must get both.
  static void app_updates(const Member& m, const Update& u) {
    const Answer channel = get(m, fmt::format("/updates/{}.json?v=0.1.0", kPlatform));
    ASSERT_EQ(channel.status, 200) << m.name << ": " << channel.body;
    const Json file = Json::parse(channel.body);
    const Json written = Json::parse(read_all(u.folder / fmt::format("{}.json", kPlatform)));
    EXPECT_EQ(file.at("version"), u.version);
    EXPECT_EQ(file.at("signature"), written.at("signature"));
    EXPECT_EQ(file.at("url"), fmt::format("http://127.0.0.1:{}/updates/{}", m.api, u.sha256()));
    const Answer installer = get(m, "/updates/" + u.sha256());
    ASSERT_EQ(installer.status, 200) << m.name;
    EXPECT_EQ(installer.body, u.installer) << m.name;
  }

  static test_support::TempFolder* tmp_;
  static standins::UpdateKey* key_;
  static standins::CentreStandin* centre_;
  static std::vector<Member> members_;
  static std::string cluster_id_;
  static bool ready_;
};

test_support::TempFolder* UpdatesSystem::tmp_ = nullptr;
standins::UpdateKey* UpdatesSystem::key_ = nullptr;
standins::CentreStandin* UpdatesSystem::centre_ = nullptr;
std::vector<UpdatesSystem::Member> UpdatesSystem::members_;
std::string UpdatesSystem::cluster_id_;
bool UpdatesSystem::ready_ = false;

TEST_F(UpdatesSystem, TheFirstWaveFetchesItsInstallerAndTheNextWaits) {
  // A version whose order puts the second and third members first: with two at a time they form
  // the first wave, and the fourth (and the first, which holds the update) the next, half an hour
  // later.
  std::vector<std::string> ids;
  for (const auto& m : members_) ids.push_back(m.id);
  std::string version;
  for (int n = 0; version.empty(); ++n) {
    const std::string v = fmt::format("0.2.{}", n);
    const auto order = wave_order(v, ids);
    if (std::ranges::is_permutation(std::vector{order[0], order[1]}, std::vector{ids[1], ids[2]}))
      version = v;
  }
  const Update u = make_update("first", version);
  Member &a = members_[0], &b = members_[1], &c = members_[2], &d = members_[3];

  Program load = node(a.data, {"update", "load", u.tar.string(), "--at-once", "2"});
  ASSERT_EQ(load.finish(), 0) << load.err;
  EXPECT_EQ(
      load.out,
      fmt::format("Tavrin {} for linux-x86_64, windows-x86_64 is checked and kept. Within a minute "
                  "this computer's service offers it to the cluster, 2 devices at a time.\n",
                  version));

  // The fourth member's service learns of the rollout; when it does is noted for later.
  std::optional<std::chrono::steady_clock::time_point> d_knows;
  ASSERT_TRUE(eventually(
      [&] {
        if (!d_knows && d.serve && rollout_of(d)) d_knows = std::chrono::steady_clock::now();
        return d_knows && holds(b, u) && holds(c, u);
      },
      240s))
      << "b: " << holds(b, u) << ", c: " << holds(c, u) << "\n"
      << last_of(b.serve->err) << last_of(c.serve->err);
  EXPECT_FALSE(fs::exists(a.data / "updates/offer.json")) << "the cluster took the offer";

  const auto rollout = rollout_of(a);
  ASSERT_TRUE(rollout);
  EXPECT_EQ(rollout->version, version);
  EXPECT_EQ(rollout->notes, "Faster rings.");
  EXPECT_EQ(rollout->at_once, 2u);
  EXPECT_FALSE(rollout->stopped);
  EXPECT_EQ(rollout->targets, (std::vector<std::string>{"linux-x86_64", "windows-x86_64"}));

  // Each app installs what its node fetched, and the cluster's status shows the device updating.
  for (const Member* m : {&b, &c}) {
    ASSERT_NO_FATAL_FAILURE(app_updates(*m, u));
    EXPECT_TRUE(eventually([&] { return updating_to(a, *m) == version; }, 60s)) << m->name;
  }

  // The next wave's member has run its update pass since it knew the rollout (the rollout's news
  // brings the pass forward), and fetched nothing: its app hears of no update.
  wait(std::chrono::duration_cast<std::chrono::seconds>(*d_knows + kPassAfterNews -
                                                        std::chrono::steady_clock::now()));
  EXPECT_FALSE(fs::exists(kept(d, u)));
  EXPECT_EQ(get(d, fmt::format("/updates/{}.json", kPlatform)).status, 404);
  EXPECT_EQ(get(d, "/updates/" + u.sha256()).status, 404);
  EXPECT_EQ(updating_to(a, d), "");
}

TEST_F(UpdatesSystem, ArchivesThatFailTheCheckAreRefusedAndOfferNothing) {
  Member& a = members_[0];
  const auto before = rollout_of(a);

  // An installer changed after it was signed.
  Update tampered = make_update("tampered", "0.9.0");
  write_all(tampered.folder / "tavrin_0.9.0_amd64.deb", "ELF installer with something added");
  standins::write_tar_of_folder(tampered.tar, tampered.folder);
  // A good update with one entry that climbs out of the folder it unpacks into.
  const Update climbing = make_update("climbing", "0.9.1");
  std::vector<standins::TarEntry> entries{{"../escaped", "outside", ""}};
  for (const auto& f : fs::directory_iterator(climbing.folder))
    entries.push_back({f.path().filename().string(), read_all(f.path()), ""});
  standins::write_tar(climbing.tar, entries);

  struct Refused {
    fs::path tar;
    std::string error;  // after the archive's path
  };
  for (const Refused& r : std::vector<Refused>{
           {tampered.tar, "tavrin_0.9.0_amd64.deb: an installer the update key did not sign"},
           {climbing.tar,
            climbing.tar.string() + ": ../escaped: an entry that leaves the update's folder"}}) {
    SCOPED_TRACE(r.tar.string());
    // Uploaded to the service, which names the archive "the file".
    std::string through_api = r.error;
    if (through_api.starts_with(r.tar.string()))
      through_api.replace(0, r.tar.string().size(), "the file");
    const Answer uploaded = upload(a, r.tar);
    EXPECT_EQ(uploaded.status, 400) << uploaded.body;
    EXPECT_EQ(Json::parse(uploaded.body).value("message", ""), through_api) << uploaded.body;
    // Loaded with the command line.
    Program load = node(a.data, {"update", "load", r.tar.string(), "--at-once", "4"});
    EXPECT_EQ(load.finish(), 1);
    EXPECT_EQ(load.err, "tavrin-node: " + r.error + "\n");
    EXPECT_EQ(load.out, "");
  }
  EXPECT_FALSE(fs::exists(a.data / "updates/checked.json"));
  EXPECT_FALSE(fs::exists(a.data / "updates/offer.json"));
  EXPECT_FALSE(fs::exists(a.data / "updates/.upload.tar"));
  for (const fs::path& p : {a.data / "updates/escaped", a.data / "escaped", tmp_->path / "escaped"})
    EXPECT_FALSE(fs::exists(p)) << p;
  // Nothing to send, and the cluster's rollout is what it was.
  const Answer sent = send_update(a, 4);
  EXPECT_NE(sent.status, 200);
  EXPECT_NE(sent.body.find("load the update file first"), std::string::npos) << sent.body;
  const auto after = rollout_of(a);
  ASSERT_EQ(after.has_value(), before.has_value());
  if (after) {
    EXPECT_EQ(after->version, before->version);
    EXPECT_EQ(after->since_unix_ms, before->since_unix_ms);
  }
}

TEST_F(UpdatesSystem, AMemberThatStartsAfterTheStopFetchesNothing) {
  Member &a = members_[0], &b = members_[1], &d = members_[3];
  d.serve->signal(SIGINT);
  d.serve->finish(60s);
  d.serve.reset();

  // Loaded through the control API and sent with every member in the first wave.
  const Update u = make_update("second", "0.3.0");
  const Answer loaded = upload(a, u.tar);
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(Json::parse(loaded.body),
            Json::parse(fmt::format(
                R"({{"notes":"Faster rings.","size":{},"targets":["linux-x86_64","windows-x86_64"],
                                       "version":"0.3.0"}})",
                u.installer.size() + std::string("MZ 0.3.0").size())));
  const Answer sent = send_update(a, 4);
  ASSERT_EQ(sent.status, 200) << sent.body;

  // The turn of every member has come: a running member fetches.
  ASSERT_TRUE(eventually([&] { return holds(b, u); }, 150s)) << last_of(b.serve->err);

  const Answer stopped = stop_update(a);
  ASSERT_EQ(stopped.status, 200) << stopped.body << "\n--- a\n"
                                 << last_of(a.serve->err) << "\n--- b\n"
                                 << last_of(b.serve->err);
  ASSERT_TRUE(eventually([&] { return stopped_at(a, u); }, 30s));
  // A second stop finds nothing to stop.
  const Answer again = stop_update(a);
  EXPECT_NE(again.status, 200);
  EXPECT_NE(again.body.find("no update is being offered"), std::string::npos) << again.body;

  // The member that was away starts, learns of the stopped rollout, runs its passes and fetches
  // nothing; its app hears of no update, nor does the app of a member that fetched before the stop.
  ASSERT_NO_FATAL_FAILURE(start(d));
  ASSERT_TRUE(eventually([&] { return stopped_at(d, u); }, 90s)) << last_of(d.serve->err);
  wait(kPassAfterNews);
  EXPECT_FALSE(fs::exists(kept(d, u)));
  for (const Member* m : {&d, &b}) {
    EXPECT_EQ(get(*m, fmt::format("/updates/{}.json", kPlatform)).status, 404) << m->name;
    EXPECT_EQ(get(*m, "/updates/" + u.sha256()).status, 404) << m->name;
  }
}

TEST_F(UpdatesSystem, TheCentreGetsASignedReportWithoutThePlantedSecrets) {
  // The first report goes a minute after the service started.
  ASSERT_TRUE(eventually([&] { return !centre_->reports().empty(); }, 180s))
      << members_[0].serve->out;
  const standins::CentreReport report = centre_->reports().front();
  EXPECT_TRUE(report.signed_by_cluster);
  EXPECT_EQ(report.answered, 200u);
  EXPECT_EQ(report.target, "/console/report");
  EXPECT_EQ(report.content_type, "application/json");
  EXPECT_EQ(report.user_agent, "tavrin-node/0.1.0");

  const Json body = Json::parse(report.body);
  EXPECT_EQ(body.at("cluster"), cluster_id_);
  EXPECT_EQ(body.at("devices").size(), 4u);
  // Both problems, newest first, each without the person's names, addresses and keys.
  const Json& problems = body.at("problems");
  ASSERT_EQ(problems.size(), 2u) << problems;
  EXPECT_EQ(problems[0].at("message"), "token [secret] in /home/…/notes");
  const std::string planted = problems[1].at("message");
  EXPECT_TRUE(planted.starts_with(
      "the engine could not open /home/…/models/private.gguf with the key [secret] from "
      "[ip]:7600 for [email]"))
      << planted;
  EXPECT_EQ(problems[1].at("kind"), "panic");
  for (std::string_view secret : {kPlantedKey, kOldKey, std::string_view("alice"),
                                  std::string_view("bob"), std::string_view("192.168.7.20")})
    EXPECT_EQ(report.body.find(secret), std::string::npos) << secret;

  // The delivered problems are gone from the log.
  EXPECT_TRUE(
      eventually([&] { return !fs::exists(members_[0].data / device::kProblemsFile); }, 10s));
}

}  // namespace
}  // namespace tavrin
