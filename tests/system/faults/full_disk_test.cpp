// A member whose disk fills while the cluster goes on: three `serve` members on loopback, made from
// the command line as a person makes them, the last with its data folder on a small file system of
// its own. Its Raft store halts and it says so; meanwhile its view of the cluster says the state
// may be old and why, and it refuses changes as unavailable; once there is room it catches up by
// itself.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tavrin/test_support/eventually.hpp"
#include "tavrin/test_support/serve_cluster.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::ServeCluster;
using test_support::ServeMember;

// Someone is at the computer: an administrator's change through its service goes ahead.
void confirm_presence(const ServeMember& m) {
  std::ofstream(m.data / "presence")
      << duration_cast<seconds>(system_clock::now().time_since_epoch()).count() << "\n";
}

// Waits for `holds`, looking every half second, for at most `limit`.
template <class Pred>
bool eventually(Pred holds, milliseconds limit) {
  return test_support::eventually(holds, limit, 500ms);
}

TEST(FullDisk, AMemberSaysItsStateMayBeOldRefusesChangesAndCatchesUpOnceThereIsRoom) {
  test_support::TempFolder tmp;
  ServeCluster::Settings settings;
  settings.node = TAVRIN_NODE_BIN;
  settings.folder = tmp.path;
  settings.env = test_support::member_env(tmp.path);
  ServeCluster cluster(std::move(settings));
  ServeMember& small = cluster.members.back();
  fs::create_directories(small.data);
  ASSERT_EQ(::mount("tavrin-test", small.data.c_str(), "tmpfs", 0, "size=48m"), 0)
      << "a small file system for the full disk: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small.data};
  ASSERT_TRUE(cluster.make("Full"));
  ASSERT_TRUE(cluster.serve_all());
  ServeMember& admin = cluster.members[0];
  // The small member follows the log before its disk fills.
  confirm_presence(admin);
  ASSERT_TRUE(cluster.rename(admin, "Full, before"));
  ASSERT_TRUE(eventually(
      [&] {
        auto c = cluster.cluster_of(small);
        return c && c->name == "Full, before";
      },
      60s))
      << cluster.tails();

  const fs::path filler = small.data / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 20, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {}
  }
  // Changes go on being committed by the others meanwhile.
  for (int i = 0; i < 5; ++i) {
    confirm_presence(admin);
    EXPECT_TRUE(cluster.rename(admin, "Full, full " + std::to_string(i) + std::string(40, 'x')));
  }
  // It says so once, on its standard error.
  EXPECT_TRUE(eventually(
      [&] {
        small.serve->pump_now();
        return small.serve->err.find("tavrin: the disk is full: ") != std::string::npos;
      },
      60s))
      << cluster.tails();
  std::optional<v1::ClusterSnapshot> seen;
  EXPECT_TRUE(eventually(
      [&] { return (seen = cluster.cluster_of(small)) && !seen->state_stale.empty(); }, 30s))
      << cluster.tails();
  if (seen) EXPECT_TRUE(seen->state_stale.starts_with("the disk is full: ")) << seen->state_stale;
  // A change asked of it is refused as unavailable (503), whoever asks.
  const auto refused =
      cluster.http(small, "/tavrin.v1.ClusterService/UpdateCluster", R"({"name":"Full, from it"})");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("the disk is full"), std::string::npos) << refused.body;

  fs::remove(filler);
  const std::string last = "Full, full 4" + std::string(40, 'x');
  EXPECT_TRUE(eventually(
      [&] {
        auto c = cluster.cluster_of(small);
        return c && c->name == last && c->state_stale.empty();
      },
      90s))
      << "the member did not catch up once its disk had room\n"
      << cluster.tails();
  cluster.stop_all();
}

}  // namespace
}  // namespace tavrin
