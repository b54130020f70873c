// The report task against a stand-in centre that checks the signature: delivery, a failure said
// once, counts given back and sent with the next delivery, and the passes that send nothing.
#include "tavrin/service/report/task.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "tavrin/api/dialects/usage.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/service/report/send.hpp"
#include "tavrin/standins/centre.hpp"
#include "tavrin/test_support/run.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::service::report {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(ReportSignature, SignsWithTheClusterKeyOnly) {
  const auto key = membership::ClusterKey::generate();
  const auto other = membership::ClusterKey::generate();
  const std::string body = R"({"v":1})";
  const auto signature =
      sign_centre_report(body, membership::cluster_key_secret_bytes(key), key.id());
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 88u);
  const auto raw = from_base64(*signature);
  ASSERT_TRUE(raw && raw->size() == crypto_sign_BYTES);
  const std::string text = std::string(kSignedPrefix) + body;
  auto verify = [&](const std::string& t, const ClusterId& id) {
    return crypto_sign_verify_detached(raw->data(),
                                       reinterpret_cast<const unsigned char*>(t.data()), t.size(),
                                       id.bytes.data()) == 0;
  };
  EXPECT_TRUE(verify(text, key.id()));
  EXPECT_FALSE(verify(body, key.id()));  // the prefix is part of what is signed
  EXPECT_FALSE(verify(text, other.id()));
  EXPECT_EQ(sign_centre_report(body, membership::cluster_key_secret_bytes(other), key.id()),
            std::nullopt);
}

// A device that reports to the stand-in, with a fixed snapshot and no pool.
struct Reporting {
  test_support::TempFolder folder;
  membership::ClusterKey key = membership::ClusterKey::generate();
  standins::CentreStandin centre{folder.path, key.id().bytes};
  ReportSettings settings{milliseconds(0), milliseconds(20), milliseconds(20), centre.ca_file()};

  Reporting() {
    std::ofstream(folder / "report-to-centre")
        << "  " << centre.address() << "/console/report?x=1 \n\n";
  }

  ReportSource source() const {
    ReportSource s;
    s.data = folder.path;
    s.cluster_key = key;
    s.cluster = key.id();
    s.snapshot = [id = key.id()] {
      v1::ClusterSnapshot snapshot;
      snapshot.id = v1::ClusterId{Bytes(id.bytes.begin(), id.bytes.end())};
      snapshot.name = "home";
      return snapshot;
    };
    return s;
  }
};

api::UsageStats counts(std::uint64_t requests, std::uint64_t tokens_out) {
  return {
      .endpoint = "/v1/messages", .agent = "curl", .requests = requests, .tokens_out = tokens_out};
}

nlohmann::json body_of(const standins::CentreReport& r) { return nlohmann::json::parse(r.body); }

TEST(ReportTask, DeliversSaysAFailureOnceAndSendsTheCountsLater) {
  Reporting r;
  api::take_usage_stats();
  std::ofstream(r.folder / "problems.jsonl") << R"({"at":1,"kind":"panic"})"
                                             << "\n";
  std::ostringstream out, errors;
  int pass = 0;
  // Each pass asks for its source first: the script acts on the stand-in and the counts between
  // passes, and ends the task after the sixth pass.
  auto source = [&]() -> std::optional<ReportSource> {
    switch (pass++) {
      case 0: api::restore_usage_stats({counts(1, 10)}); break;  // delivered
      case 1:  // two refused passes; the counts of the period go back
        r.centre.answer_next(404, 2);
        std::ofstream(r.folder / "problems.jsonl", std::ios::app) << R"({"at":2,"kind":"panic"})"
                                                                  << "\n";
        api::restore_usage_stats({counts(2, 20)});
        break;
      case 3: api::restore_usage_stats({counts(4, 40)}); break;  // delivered with both periods
      case 4: r.centre.answer_next(500, 1); break;  // refused after a success: said again
      case 6: return std::nullopt;
      default: break;
    }
    return r.source();
  };
  test_support::run_async([&]() -> network::Task<void> {
    auto running = run_report_task(source, r.settings, core::Output(out, errors));
    co_await std::move(running);
  });
  EXPECT_EQ(out.str(),
            "The report to the centre did not go through: the centre answered 404 Not Found.\n"
            "The report to the centre did not go through: the centre answered 500 Internal Server "
            "Error.\n");
  EXPECT_EQ(errors.str(), "");  // the failures are said to the person

  const auto reports = r.centre.reports();
  ASSERT_EQ(reports.size(), 6u);
  const std::vector<unsigned> answered{200, 404, 404, 200, 500, 200};
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].answered, answered[i]) << i;
    EXPECT_TRUE(reports[i].signed_by_cluster) << i;
    EXPECT_EQ(reports[i].target, "/console/report?x=1");
    EXPECT_EQ(reports[i].content_type, "application/json");
    EXPECT_EQ(reports[i].user_agent, "tavrin-node/0.1.0");
  }
  const auto first = body_of(reports[0]);
  EXPECT_EQ(first["kind"], "personal");
  EXPECT_EQ(first["cluster"], r.key.id().text());
  EXPECT_EQ(first["problems"], nlohmann::json::parse(R"([{"at":1,"kind":"panic"}])"));
  EXPECT_EQ(first["api"][0]["requests"], 1);
  // The refused reports kept the second problem; the next delivery carried it and the counts of
  // both periods, summed.
  const auto third = body_of(reports[3]);
  EXPECT_EQ(third["problems"], nlohmann::json::parse(R"([{"at":2,"kind":"panic"}])"));
  ASSERT_EQ(third["api"].size(), 1u);
  EXPECT_EQ(third["api"][0]["requests"], 6);
  EXPECT_EQ(third["api"][0]["tokensOut"], 60);
  EXPECT_EQ(body_of(reports[5])["api"], nlohmann::json::array());  // delivered counts are gone
  EXPECT_FALSE(fs::exists(r.folder / "problems.jsonl"));
  EXPECT_TRUE(api::take_usage_stats().empty());
}

TEST(ReportTask, SendsNothingWithoutTheKeyOrAnHttpsAddress) {
  Reporting r;
  struct Case {
    const char* what;
    std::optional<std::string> setting;
    bool key;
  } cases[] = {{"no cluster key", std::nullopt, false},
               {"an http:// address", "http://127.0.0.1:1/report", true},
               {"reporting off", "", true}};
  for (const auto& c : cases) {
    if (c.setting) std::ofstream(r.folder / "report-to-centre") << *c.setting << "\n";
    auto source = r.source();
    if (!c.key) source.cluster_key.reset();
    ReportState state;
    std::ostringstream out;
    const core::Output output(out, out);
    const auto end = test_support::run_to_value(report_pass(source, r.settings, state, output));
    EXPECT_EQ(end, PassEnd::skipped) << c.what;
    EXPECT_EQ(out.str(), "") << c.what;
  }
  EXPECT_TRUE(r.centre.reports().empty());
}

TEST(ReportTask, RefusesACentreItsAuthoritiesDoNotVouchFor) {
  Reporting r;
  // The system's authorities know nothing of the stand-in's own certificate.
  const auto posted =
      test_support::run_to_value(post_report(r.centre.address() + "/r", "{}", "x", fs::path()));
  ASSERT_FALSE(posted);
  EXPECT_NE(posted.error().message.find("certificate verify failed"), std::string::npos)
      << posted.error().message;
  EXPECT_TRUE(r.centre.reports().empty());
}

}  // namespace
}  // namespace tavrin::service::report
