// The small facilities of the commands: the API guard, certificate text, audit
// CSV texts, engine and processor facts, the report setting and the budget text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tavrin/commands/audit.hpp"
#include "tavrin/commands/device.hpp"
#include "tavrin/commands/engine.hpp"
#include "tavrin/commands/guard.hpp"
#include "tavrin/commands/report.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin::commands;
namespace fs = std::filesystem;

// Checks small helpers of the commands with fixed inputs and exact results: who may use the API,
// certificate and CSV text, the part of the audit a member may see, thread counts, accelerator
// facts, the report setting and the crash log. The probe, setting and log tests each work in a
// temporary folder. The engine test sets environment variables of the whole process and clears
// them at its end, so a test that reads them must not run beside it.
TEST(ApiGuard, Decisions) {
  const std::optional<std::string> none, empty = std::string(), key = std::string("s3cret");
  auto local = GuardRequest{true, true, std::nullopt, false};
  // This differs from local in the second field alone, and remote in the first alone, so each
  // refusal can be put down to one field.
  auto foreign_page = GuardRequest{true, false, std::nullopt, false};
  auto remote = GuardRequest{false, true, std::nullopt, false};
  auto remote_keyed = GuardRequest{false, true, std::string("s3cret"), false};
  // As long as the right key and different only in its last character, so a check of the length or
  // of a prefix would not pass this test.
  auto remote_wrong = GuardRequest{false, true, std::string("s3cres"), false};
  auto remote_cluster_key = GuardRequest{false, true, std::string("other"), true};

  EXPECT_TRUE(api_guard(local, none).pass);
  EXPECT_TRUE(api_guard(local, key).pass);
  auto refused = api_guard(foreign_page, none);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.message, "a page of another site may not use this device's agent");
  EXPECT_EQ(refused.type, "permission_error");
  // Without a key, another address is refused, and an empty key is no key.
  for (const auto& k : {none, empty}) {
    auto a = api_guard(remote, k);
    EXPECT_FALSE(a.pass);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.message, "this API wants its key");
    EXPECT_EQ(a.type, "authentication_error");
    // Even a caller that presents a key is refused, since there is none to compare it with.
    EXPECT_FALSE(api_guard(remote_keyed, k).pass);
  }
  EXPECT_TRUE(api_guard(remote_keyed, key).pass);
  EXPECT_FALSE(api_guard(remote_wrong, key).pass);
  EXPECT_FALSE(api_guard(remote, key).pass);
  // The presented key is "other" and does not match; the fourth field alone lets this request in.
  EXPECT_TRUE(api_guard(remote_cluster_key, key).pass);

  // A Bearer header wins over the second source, another scheme is passed over in favour of it,
  // and a key with a control character counts as none.
  EXPECT_EQ(presented_key("Bearer abc", "xyz"), "abc");
  EXPECT_EQ(presented_key("Basic abc", "xyz"), "xyz");
  EXPECT_EQ(presented_key(std::nullopt, "x\x01y"), std::nullopt);
}

TEST(Certificate, PemLines) {
  // 48 bytes fill one line of 64 characters exactly: three bytes of 7 encode as BwcH, 16 times
  // over. No empty line may follow the full one.
  std::string pem48 = certificate_pem(std::vector<std::uint8_t>(48, 7));
  std::string line;
  for (int i = 0; i < 16; ++i) line += "BwcH";
  EXPECT_EQ(pem48, "-----BEGIN CERTIFICATE-----\n" + line + "\n-----END CERTIFICATE-----\n");
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(lines(pem48), 3);
  // The 49th byte spills onto a line of its own, where a single byte of 7 encodes as Bw== with
  // padding.
  std::string pem49 = certificate_pem(std::vector<std::uint8_t>(49, 7));
  EXPECT_EQ(lines(pem49), 4);
  // Finds the end of the second line, so the text after it is the third: the one behind the header
  // and the full line.
  auto second = pem49.find('\n', pem49.find('\n') + 1);
  EXPECT_EQ(pem49.substr(second + 1, 5), "Bw==\n");
  EXPECT_EQ(pem49.find('\r'), std::string::npos);
}

TEST(Audit, CsvTexts) {
  const std::int64_t t = 1741183629000;  // 2025-03-05T14:07:09Z
  // A comma or a quote puts the field in quotes, while a lone carriage return does not. A whole
  // second prints no fraction and 120 ms prints .120. The time -1 must round down to the second
  // before the epoch, giving 23:59:59.999.
  std::vector<AuditEntry> entries = {
      {t, "ab", "a,b"}, {t + 120, "cd", "x\"y"}, {t, "ef", "plain\rtext"}, {-1, "gh", "old"}};
  EXPECT_EQ(changes_csv_text(entries),
            "when,by,what\n2025-03-05T14:07:09+00:00,ab,\"a,b\"\n2025-03-05T14:07:09.120+00:00,cd,"
            "\"x\"\"y\"\n"
            "2025-03-05T14:07:09+00:00,ef,plain\rtext\n1969-12-31T23:59:59.999+00:00,gh,old\n");
  EXPECT_EQ(changes_csv_text({}), "when,by,what\n");
  // This many milliseconds lie far beyond a four-digit year, and the result is an empty text.
  EXPECT_EQ(rfc3339_ms(INT64_MAX), "");
  // Day 20152 after the epoch starts at 20152 * 86400 = 1741132800 seconds, which is 5 March 2025.
  // The rows come out ordered by member, aa before bb, whatever order they were given in.
  UsageBook usage{{20152, {{"bb", 5}, {"aa", 7}}}};
  EXPECT_EQ(usage_csv_text(usage), "day,member,tokens\n2025-03-05,aa,7\n2025-03-05,bb,5\n");
  // The time is 09:04:59, so the seconds are cut off and not rounded up.
  EXPECT_EQ(report_time_text(1741165499), "5 Mar 2025, 09:04 UTC");

  std::string own = "0123456789abcdef";
  std::vector<AuditEntry> view = {
      {1, own, "mine"}, {2, "other", "names 0123456789 here"}, {3, "other", "not me"}};
  UsageBook book{{1, {{own, 3}, {"other", 4}}}, {2, {{"other", 9}}}};
  narrow_audit_view(own, view, book);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[1].unix_ms, 2);
  // Only the member's own count of day 1 is left; day 2, where the member used nothing, gives no
  // row. Day 0 is 1 January 1970, so day 1 is the second.
  EXPECT_EQ(usage_csv_text(book), "day,member,tokens\n1970-01-02," + own + ",3\n");
}

TEST(Audit, ViewOfTheClusterState) {
  auto state = tavrin::consensus::state::empty_cluster_state();
  const std::string admin(64, 'a'), user(64, 'b'), gone(64, 'c');
  state.members[admin] = {};
  state.members[user] = {};
  state.people[admin].role = tavrin::consensus::state::Role::Admin;
  state.people[user].role = tavrin::consensus::state::Role::User;
  // The first entry names the user by ten characters of the id and the second names nobody, so the
  // narrowed view below must hold exactly one of the two.
  state.audit = {{1741183629000, admin, "added " + user.substr(0, 10)},
                 {1741183629500, admin, "renamed the cluster"}};
  state.usage[20152] = {{admin, 10}, {user, 20}};
  auto all = audit_csv_view(state, admin, std::nullopt);
  // Three line ends: the header and two rows.
  EXPECT_EQ(std::count(all.changes_csv.begin(), all.changes_csv.end(), '\n'), 3);
  EXPECT_EQ(std::count(all.usage_csv.begin(), all.usage_csv.end(), '\n'), 3);
  // The user sees the change that names them, though the administrator made it, and of the tokens
  // only their own.
  auto mine = audit_csv_view(state, user, std::nullopt);
  EXPECT_EQ(mine.changes_csv,
            "when,by,what\n2025-03-05T14:07:09+00:00," + admin + ",added bbbbbbbbbb\n");
  EXPECT_EQ(mine.usage_csv, "day,member,tokens\n2025-03-05," + user + ",20\n");
  // A device that has left is narrowed like a user, whatever its person record says.
  state.people[gone].role = tavrin::consensus::state::Role::Admin;
  auto left = audit_csv_view(state, gone, std::nullopt);
  EXPECT_EQ(left.changes_csv, "when,by,what\n");
  EXPECT_EQ(left.usage_csv, "day,member,tokens\n");
}

TEST(EngineFacts, PathsCoresAndDescription) {
  EXPECT_EQ(tavrin::engine_host::path_beside_with_name("dir/tavrin-engine.exe", "gpu"),
            fs::path("dir/tavrin-engine-gpu.exe"));
  EXPECT_EQ(tavrin::engine_host::path_beside_with_name("dir/tavrin-engine.exe", "base"),
            fs::path("dir/tavrin-engine-base.exe"));
  EXPECT_EQ(gpu_engine_path("engine"), fs::path("engine-gpu"));

  EXPECT_EQ(fast_core_count_of({}), std::nullopt);
  // With all cores in one class there is no faster group to tell apart, so there is no count.
  EXPECT_EQ(fast_core_count_of({1, 1, 1, 1}), std::nullopt);
  std::vector<std::uint32_t> eight_eight(8, 1), four_eight(4, 1);
  // resize fills up with zeros: eight cores of class 1, then eight of class 0. The uneven list of
  // 4 and 8 shows that the higher class is the one counted as fast.
  eight_eight.resize(16, 0);
  four_eight.resize(12, 0);
  EXPECT_EQ(fast_core_count_of(eight_eight), 8u);
  EXPECT_EQ(default_thread_count(16, fast_core_count_of(eight_eight)), 8u);
  EXPECT_EQ(fast_core_count_of(four_eight), 4u);
  EXPECT_EQ(default_thread_count(12, 4u), 4u);
  // Without a count of fast cores the default is half the processors, rounded up: 8 and 7 both
  // give 4. It does not fall below 1, even for 0 or an unknown number.
  EXPECT_EQ(default_thread_count(8, std::nullopt), 4u);
  EXPECT_EQ(default_thread_count(7, std::nullopt), 4u);
  EXPECT_EQ(default_thread_count(1, std::nullopt), 1u);
  EXPECT_EQ(default_thread_count(0, std::nullopt), 1u);
  EXPECT_EQ(default_thread_count(std::nullopt, std::nullopt), 1u);
  EXPECT_EQ(default_thread_count(8, 0u), 1u);

  ::setenv("TAVRIN_ENGINE", "/opt/e/tavrin-engine", 1);
  ::unsetenv("TAVRIN_PRIORITY");
  // The callback takes the place of the engine search: it gets the path from TAVRIN_ENGINE,
  // records its choice and returns the chosen file. The path in the description is the returned
  // one, and the reason is the recorded one.
  auto d = engine_description([](const fs::path& base) {
    record_engine_choice({gpu_engine_path(base), "the GPU's engine (Vulkan)", true, 0});
    return gpu_engine_path(base);
  });
  EXPECT_EQ(d["path"], "/opt/e/tavrin-engine-gpu");
  EXPECT_EQ(d["why"], "the GPU's engine (Vulkan)");
  EXPECT_EQ(d["gpu"], true);
  EXPECT_EQ(d["priority"], "low");
  ::setenv("TAVRIN_PRIORITY", "", 1);
  // An empty variable gives the same priority as one that is not set.
  EXPECT_EQ(engine_description()["priority"], "low");
  ::unsetenv("TAVRIN_PRIORITY");
  ::unsetenv("TAVRIN_ENGINE");
}

TEST(DeviceFacts, AcceleratorsAndInfoLines) {
  const std::uint64_t gib = 1ull << 30;
  ListedGpu gpu{"Radeon", 4, 8 * gib, 8 * gib, false, 4e11, 2e13};
  // The second argument is taken off the card's 8 GiB: 8 - 3 leaves 5. Taking 9 away stops at 0
  // and does not wrap around to a huge unsigned number.
  EXPECT_EQ(accelerator_from(gpu, 3 * gib).memory_bytes, 5 * gib);
  EXPECT_EQ(accelerator_from(gpu, std::nullopt).memory_bytes, 8 * gib);
  EXPECT_EQ(accelerator_from(gpu, 9 * gib).memory_bytes, 0u);
  // The last field is in operations per second: 2e13 / 1e12 = 20 tera-operations.
  EXPECT_FLOAT_EQ(accelerator_from(gpu, std::nullopt).measured_fp16_tflops, 20.0f);
  // The fourth field is 0 here, so the memory comes from the third. When the fourth is set it is
  // the one used, as with 10 of 12 GiB in the probe test.
  ListedGpu unmeasured{"iGPU", 4, 2 * gib, 0, true, 0, 0};
  auto a = accelerator_from(unmeasured, std::nullopt);
  EXPECT_EQ(a.memory_bytes, 2 * gib);
  EXPECT_EQ(a.measured_fp16_tflops, 0.0f);
  EXPECT_TRUE(a.shares_memory);

  DeviceFacts d;
  d.name = "box";
  d.cpu_model = "CPU X";
  d.cpu_cores = 8;
  d.memory_total_bytes = 16 * gib;
  d.accelerators = {accelerator_from(gpu, std::nullopt)};
  // A backend number with no name of its own must still print, as Unspecified.
  d.accelerators[0].backend = 99;
  nlohmann::json engine = {{"why", "the processor's engine"},
                           {"path", "/e"},
                           {"threads_default", 4},
                           {"fast_cores", 0},
                           {"priority", "low"}};
  std::string text = info_text(d, engine);
  EXPECT_NE(text.find("GPU          Radeon (Unspecified, 8.0 GiB)\n"), std::string::npos);
  EXPECT_NE(text.find("Engine       the processor's engine\n             /e\nCores        4 by "
                      "default, 0 of them fast\n"),
            std::string::npos);
  // A count of 0 is still a count and is printed, as above; null means unknown and drops the
  // phrase.
  engine["fast_cores"] = nullptr;
  EXPECT_NE(info_text(d, engine).find("Cores        4 by default\n"), std::string::npos);
  auto j = nlohmann::json::parse(info_json(d, engine));
  EXPECT_EQ(j["accelerators"][0]["backend"], "BACKEND_UNSPECIFIED");
  d.accelerators[0].backend = 1;
  EXPECT_EQ(nlohmann::json::parse(info_json(d, engine))["accelerators"][0]["backend"],
            "BACKEND_CPU");
  // Without an engine file nothing is probed and nothing is waited for.
  EXPECT_TRUE(probe_accelerators("/nonexistent/tavrin-engine", {}).empty());
}

TEST(DeviceFacts, ProbeWaitsForTheListingAtMostItsTime) {
  tavrin::test_support::TempFolder folder;
  const fs::path& dir = folder.path;
  // The file only has to exist for the probe to go ahead. It is not a program, and the lister
  // supplies the answers.
  std::ofstream(dir / "engine") << "x";
  constexpr std::uint64_t gib = 1ull << 30;
  GpuLister lister = [](const fs::path&) -> tavrin::Result<std::vector<ListedGpu>> {
    return std::vector<ListedGpu>{{"cpu", 1, 64 * gib, 0, false, 0, 0},
                                  {"gpu", 4, 12 * gib, 10 * gib, false, 0, 0}};
  };
  auto listed = probe_accelerators(dir / "engine", lister);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].memory_bytes, 10 * gib);
  EXPECT_EQ(largest_gpu_bytes().load(), 12 * gib);  // the processor's memory does not count
  GpuLister late = [](const fs::path&) -> tavrin::Result<std::vector<ListedGpu>> {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return std::vector<ListedGpu>{{"late", 4, 1, 1, false, 0, 0}};
  };
  // The lister sleeps for 500 ms and the probe waits for 50, so an empty list comes back while the
  // lister is still at work.
  EXPECT_TRUE(probe_accelerators(dir / "engine", late, {}, std::chrono::milliseconds(50)).empty());
  // Longer than what is left of the lister's sleep, so it can finish before the next test starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

TEST(ReportSetting, ReadsOnlyHttpsAddresses) {
  tavrin::test_support::TempFolder folder;
  const fs::path& dir = folder.path;
  ASSERT_TRUE(write_report_setting(dir, std::string("https://c.example/r")));
  EXPECT_EQ(read_report_setting(dir), "https://c.example/r");
  struct Case {
    std::string content;
    std::optional<std::string> read;
  };
  // White space around the address is trimmed, but the scheme is matched by case and must be
  // https. In the last case the start is right, yet one byte that is not UTF-8 rejects the whole
  // text.
  const Case cases[] = {{"  https://a.example  \n\n", "https://a.example"},
                        {"HTTPS://a.example\n", std::nullopt},
                        {"http://a.example\n", std::nullopt},
                        {"", std::nullopt},
                        {"https://\xff\n", std::nullopt}};
  for (const auto& c : cases) {
    // Written directly and not through write_report_setting, which would add its own line end.
    std::ofstream(dir / "report-to-centre", std::ios::binary) << c.content;
    EXPECT_EQ(read_report_setting(dir), c.read) << c.content;
  }
  ASSERT_TRUE(write_report_setting(dir, std::nullopt));
  EXPECT_FALSE(fs::exists(dir / "report-to-centre"));
  // Clearing a setting that is already gone must succeed.
  EXPECT_TRUE(write_report_setting(dir, std::nullopt));
  EXPECT_EQ(read_report_setting(dir), std::nullopt);
}

TEST(ProblemLog, AFatalErrorLeavesOneLine) {
  tavrin::test_support::TempFolder folder;
  const fs::path& dir = folder.path;
  // The block runs in a child process, so neither the handler nor the abort touches this one, and
  // the file it leaves is read here. An exception that leaves a thread's function goes straight to
  // terminate. The text expected on the error output comes from the earlier handler, which shows
  // that it still ran after the log line was written.
  EXPECT_EXIT(
      {
        problem_log(dir, "linux");
        std::thread([] { throw std::runtime_error("engine gone"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "engine gone");
  std::ifstream in(dir / "problems.jsonl");
  std::string line, extra;
  ASSERT_TRUE(std::getline(in, line));
  // The second read must fail: one crash leaves one line.
  EXPECT_FALSE(std::getline(in, extra));
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["kind"], "panic");
  EXPECT_EQ(j["message"], "engine gone");
  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_GT(j["at"].get<long long>(), 1700000000);
}
