// The audit through the control API's backend: both CSV texts and the report for an inspector on
// a computer with the cluster log, the refusal on a device without it.
#include <gtest/gtest.h>

#include "home_service.hpp"
#include "tavrin/common/encoding.hpp"
#include "tavrin/network/identity.hpp"

using namespace tavrin;
using namespace tavrin::service::root;

TEST(Audit, TheAdministratorsComputerShowsTheWholeAudit) {
  test_fixture::with_home_service([](test_fixture::HomeService& home) -> network::Task<void> {
    auto audit = home.ports.cluster->get_audit();
    CO_ASSERT_TRUE(audit.has_value());
    // The log's first changes are this device's own, signed by it.
    EXPECT_TRUE(audit->changes_csv.starts_with("when,by,what\n")) << audit->changes_csv;
    EXPECT_NE(audit->changes_csv.find("," + to_hex(home.service->id().bytes) + ","),
              std::string::npos)
        << audit->changes_csv;
    EXPECT_TRUE(audit->usage_csv.starts_with("day,member,tokens\n")) << audit->usage_csv;

    auto report = home.ports.cluster->audit_report();
    CO_ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->starts_with("%PDF-1.7\n"));
    EXPECT_TRUE(report->ends_with("%%EOF\n"));
    co_return;
  });
}

TEST(Audit, ADeviceWithoutTheLogRefuses) {
  test_support::TempFolder dir;
  test_support::run_async([&]() -> network::Task<void> {
    // The executor first: g++ 12 destroys the temporaries of an expression with co_await twice.
    auto executor = co_await boost::asio::this_coro::executor;
    IdentityPart identity{network::NodeKey::generate(), {}, std::nullopt};
    auto phone = std::make_shared<NodeService>(executor, std::move(identity), StoresPart{},
                                               PeersPart{}, dir.path, v1::DeviceInfo{});
    auto backend = node_api_ports(phone).cluster;
    const Refusal refusal{"this device keeps no log of the cluster",
                          RefusalKind::failed_precondition};
    EXPECT_EQ(backend->get_audit().error(), refusal);
    EXPECT_EQ(backend->audit_report().error(), refusal);
    co_return;
  });
}
