// The door announcement, refusals and the task set.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavrin/service/node/backend.hpp"
#include "tavrin/service/node/door.hpp"
#include "tavrin/service/node/tasks.hpp"

using namespace tavrin;
using namespace tavrin::service::node;

// Checks three small parts of the service that need no running node: the door's text, the answer
// for operations that are not built, and the names of the background tasks. The announcement trims
// the name, puts "door:" before it and keeps the whole within 200 bytes.
TEST(Door, AnnouncementText) {
  EXPECT_EQ(door_announcement_text("   "), "door:");
  EXPECT_EQ(door_announcement_text("  Kitchen \n"), "door:Kitchen");
  EXPECT_EQ(door_announcement_text(std::string(300, 'a')).size(), 200u);
  // "é" (two bytes) would cross the 200-byte line: it goes whole.
  std::string name = std::string(194, 'a') + "\xc3\xa9" + "b";
  // The prefix and 194 letters make 199 bytes, and the two-byte letter would make 201. The text
  // ends there: the "b" would fit but is not pulled forward.
  EXPECT_EQ(door_announcement_text(name), "door:" + std::string(194, 'a'));
}

// The backend is built on a null service, so this answer must not touch it.
TEST(Backend, OperationsNotBuiltAnswerUnimplemented) {
  auto backend = node_api_backend(nullptr);
  auto r = backend->not_built("CreateKey");
  EXPECT_EQ(r.kind, RefusalKind::unimplemented);
  EXPECT_EQ(r.message, "CreateKey is not built in this node yet");
  EXPECT_EQ(kClusterOperations.front(), "GetCluster");
  EXPECT_EQ(kClusterOperations.back(), "Ask");
}

// 13 tasks always run, discovery adds 1 and raft adds 6, which makes 20 with both.
TEST(BackgroundTasks, SetDependsOnDiscoveryAndRaft) {
  auto phone = background_task_names(false, false);
  ASSERT_EQ(phone.size(), 13u);
  EXPECT_EQ(phone.back(), kAdminViewFollower);
  auto computer = background_task_names(true, true);
  ASSERT_EQ(computer.size(), 20u);
  EXPECT_EQ(computer[11], kDiscoveryJoinTask);
  EXPECT_EQ(computer[14], kFollowClusterState);
  EXPECT_EQ(background_task_names(false, true).size(), 19u);
  EXPECT_EQ(background_task_names(true, false).size(), 14u);
}
