// The administrators' view follower of a phone, asking a running computer over loopback QUIC: it
// asks only the computers it knows by their description, keeps the standing and (for an
// administrator) the view, drops the view when the person stops being one, and keeps the last
// answer when no computer answers.
#include "lone_people.hpp"
#include "person_fixture.hpp"

#include "tavrin/service/people/admin_view_follower.hpp"

using namespace tavrin;
using namespace tavrin::service::root;
using namespace tavrin::service::people;
using namespace tavrin::service::root::person_testing;
namespace asio = boost::asio;

namespace {

// The people of a phone that knows `members`, reaching them through `endpoint`.
std::shared_ptr<People> phone_people(const network::NodeKey& key, const DeviceTable& devices,
                                     std::shared_ptr<network::Endpoint> endpoint,
                                     std::vector<NodeId> members,
                                     const std::filesystem::path& data) {
  auto handles = lone::handles(key, devices, {}, data);
  members.push_back(key.id());
  handles.peers =
      test_support::fake_peers(std::make_shared<network::MemberSet>(members), std::move(endpoint));
  return lone::concern(std::move(handles));
}

}  // namespace

TEST(AdminViewFollower, KeepsWhatAComputerLastTold) {
  Computer computer;
  test_support::TempFolder phone_dir;
  computer.run([&]() -> network::Task<void> {
    const auto phone_key = network::NodeKey::generate();
    CO_ASSERT_TRUE(co_await computer.let_in(phone_key, cs::Role::Admin));
    auto executor = co_await asio::this_coro::executor;
    auto endpoint = computer.client(phone_key, executor);
    CO_ASSERT_TRUE(endpoint != nullptr);
    const NodeId computer_id = computer.id();
    const NodeId unreachable =
        network::NodeKey::generate().id();  // a computer with no address known
    const NodeId other_phone = network::NodeKey::generate().id();
    DeviceTable devices{"devices"};
    auto phone = phone_people(phone_key, devices, endpoint, {computer_id, unreachable, other_phone},
                              phone_dir.path);
    const FollowerTiming quick{std::chrono::milliseconds(200), std::chrono::seconds(10)};

    // No description of any member yet: nobody is asked, nothing is kept.
    EXPECT_FALSE(co_await follow_admin_view_once(phone->parts(), quick));
    EXPECT_FALSE(phone->told().copy().has_value());

    // Descriptions by gossip: a phone is not asked, an unreachable computer is passed over.
    devices.with([&](auto& devices) {
      devices[computer_id] = computer_device();
      devices[unreachable] = computer_device();
      devices[other_phone].platform = v1::PLATFORM_ANDROID;
    });
    EXPECT_TRUE(co_await follow_admin_view_once(phone->parts(), quick));
    auto told = phone->told().copy();
    CO_ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->role, "admin");
    auto view = phone->admin_view().copy();
    CO_ASSERT_TRUE(view.has_value());
    EXPECT_EQ((*view)["members"], 2);

    // No longer an administrator: the standing changes and the view goes, by the running task.
    CO_ASSERT_TRUE(co_await computer.set_role(phone_key.id(), cs::Role::Developer));
    TaskHandle task("admin_view_follower", executor);
    task.spawn(admin_view_follower(people_source(phone), quick));
    EXPECT_TRUE(co_await eventually([&] {
      auto t = phone->told().copy();
      return t && t->role == "developer";
    }));
    EXPECT_FALSE(phone->admin_view().copy().has_value());
    co_await task.abort();
    EXPECT_FALSE(task.running());

    // An administrator again, then no computer answers: the last answer stays.
    CO_ASSERT_TRUE(co_await computer.set_role(phone_key.id(), cs::Role::Admin));
    EXPECT_TRUE(co_await follow_admin_view_once(phone->parts(), quick));
    co_await computer.stop();
    EXPECT_FALSE(co_await follow_admin_view_once(
        phone->parts(), {std::chrono::milliseconds(200), std::chrono::seconds(3)}));
    EXPECT_EQ(phone->told().copy()->role, "admin");
    EXPECT_TRUE(phone->admin_view().copy().has_value());
    endpoint->close();
  });
}
