// The report as the running service sends it: its own cluster, signed with the cluster key it
// holds.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "home_service.hpp"
#include "tavrin/service/report/report_task.hpp"
#include "tavrin/standins/centre.hpp"

namespace tavrin::service::report {
namespace {
namespace test_fixture = root::test_fixture;

TEST(ReportTask, TheServiceReportsItsClusterSignedByItsKey) {
  test_fixture::with_home_service([](test_fixture::HomeService& home) -> network::Task<void> {
    const ClusterId cluster = home.service->identity.cluster.cluster_id;
    standins::CentreStandin centre(home.data, cluster.bytes);
    // The temporary stream is closed at the end of this statement, so the whole address is on disk
    // before the pass begins.
    std::ofstream(home.data / "report-to-centre") << centre.address() << "/console/report\n";
    report::ReportSettings settings;
    settings.ca_file = centre.ca_file();

    report::ReportState state;
    std::ostringstream out;
    // Both outputs go to `out`, which is printed only when the pass ends otherwise than delivered.
    // The settings, the state and the stream are locals of this coroutine, so they outlive the
    // pass that is awaited below.
    auto passing = report::report_pass(home.service->report->source(), settings, state,
                                       core::Output(out, out));
    const auto end = co_await std::move(passing);
    EXPECT_EQ(end, report::PassEnd::delivered) << out.str();

    const auto reports = centre.reports();
    // Stops here on any other count, because the lines below index the first report.
    CO_ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].signed_by_cluster);
    const auto body = nlohmann::json::parse(reports[0].body);
    EXPECT_EQ(body["cluster"], cluster.text());
    EXPECT_EQ(body["kind"], "personal");  // no pool rings, not an anchor
    CO_ASSERT_EQ(body["devices"].size(), 1u);
    EXPECT_EQ(body["devices"][0]["id"], home.service->id().text().substr(0, 12));
    EXPECT_EQ(body["devices"][0]["platform"], "linux");
  });
}

}  // namespace
}  // namespace tavrin::service::report
