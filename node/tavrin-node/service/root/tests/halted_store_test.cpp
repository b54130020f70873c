// A computer whose disk fills under its Raft store, through the control API: the view of the
// cluster says the state may be old and why, and a change of the cluster is refused as unavailable
// with the same words; once there is room again both go by themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tavrin/consensus/state/change.hpp"

#include "home_service.hpp"

namespace tavrin::service::root {
namespace {

namespace fs = std::filesystem;
using test_fixture::HomeService;

TEST(HaltedStore, TheViewSaysTheStateMayBeOldAndChangesAreRefusedUntilThereIsRoom) {
  test_support::TempFolder root;
  const fs::path disk = root.path / "disk";
  fs::create_directory(disk);
  if (std::system(("mount -t tmpfs -o size=16m tmpfs " + disk.string() + " 2>/dev/null").c_str()) !=
      0)
    FAIL() << "cannot mount a tmpfs here (needs root)";
  struct Unmount {
    std::string cmd;
    ~Unmount() { (void)std::system(cmd.c_str()); }
  } unmount{"umount -l " + disk.string()};
  test_fixture::with_home_service(
      [&](HomeService& home) -> network::Task<void> {
        home.confirm_presence();
        auto cluster = co_await home.ports.cluster->get_cluster();
        CO_ASSERT_TRUE(cluster && cluster->cluster);
        EXPECT_EQ(cluster->cluster->state_stale, "");
        // Everything but what the service holds open fills the disk, then changes fill the store.
        const fs::path filler = disk / "filler";
        {
          std::ofstream out(filler, std::ios::binary);
          const std::string block(64 << 10, 'f');
          while (out.write(block.data(), static_cast<std::streamsize>(block.size())) &&
                 out.flush()) {}
        }
        auto& raft = *home.service->log.consensus->raft;
        auto& log = *home.service->log.consensus->cluster_log;
        for (int i = 0; i < 400 && !raft.status().halt; ++i) {
          consensus::state::Change rename = consensus::state::change::SetName{
              "name " + std::to_string(i) + std::string(400, 'x')};
          (void)co_await log.submit_change(std::move(rename));
        }
        EXPECT_TRUE(raft.status().halt) << "the disk never filled";
        if (!raft.status().halt) co_return;

        auto stale = co_await home.ports.cluster->get_cluster();
        CO_ASSERT_TRUE(stale && stale->cluster);
        EXPECT_TRUE(stale->cluster->state_stale.starts_with("the disk is full: "))
            << stale->cluster->state_stale;
        v1::UpdateClusterRequest rename;
        rename.name = "Not now";
        auto refused = co_await home.ports.cluster->update_cluster(rename);
        CO_ASSERT_TRUE(!refused.has_value());
        EXPECT_EQ(refused.error().kind, RefusalKind::unavailable);
        EXPECT_EQ(refused.error().message, stale->cluster->state_stale);

        // Room again: the store works, the view is current and the change goes through.
        fs::remove(filler);
        for (int i = 0; i < 800 && raft.status().halt; ++i)
          co_await network::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(raft.status().halt);
        auto current = co_await home.ports.cluster->get_cluster();
        CO_ASSERT_TRUE(current && current->cluster);
        EXPECT_EQ(current->cluster->state_stale, "");
        home.confirm_presence();
        rename.name = "Now";
        auto renamed = co_await home.ports.cluster->update_cluster(rename);
        EXPECT_TRUE(renamed.has_value()) << (renamed ? "" : renamed.error().message);
      },
      disk);
}

}  // namespace
}  // namespace tavrin::service::root
