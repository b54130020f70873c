// The GPU memory in use as Linux counts it: the AMD driver's count, read from a folder laid out as
// /sys/class/drm, and the DRM clients' fdinfo, read from a folder laid out as /proc.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tavrin/platform/gpu_counters.hpp"

namespace fs = std::filesystem;

TEST(DrmVram, TheBusiestCardCountsAndWhatIsNotThereGivesNone) {
  const fs::path root =
      fs::temp_directory_path() / ("tavrin-drm-" + std::to_string(std::random_device{}()));
  auto card = [&](const std::string& name, const std::string& used) {
    fs::create_directories(root / name / "device");
    std::ofstream(root / name / "device" / "mem_info_vram_used") << used;
  };
  EXPECT_FALSE(tavrin::platform::drm_vram_in_use(root));  // no such folder
  fs::create_directories(root / "card0" / "device");      // a card whose driver counts nothing
  EXPECT_FALSE(tavrin::platform::drm_vram_in_use(root));
  card("card1", "1073741824\n");
  card("card2", "3221225472");
  card("card1-DP-1", "9999999999");  // a connector, not a card
  card("card3", "12 MiB");           // not a count of bytes
  card("renderD128", "8888888888");
  EXPECT_EQ(tavrin::platform::drm_vram_in_use(root), 3221225472u);
  fs::remove_all(root);
}

namespace {

using tavrin::platform::DrmClient;

// fdinfo texts in the form the kernel's drm-usage-stats give, one of each driver's shape.
constexpr const char* kAmdgpuOld =
    "pos:\t0\nflags:\t02100002\nmnt_id:\t24\nino:\t1085\n"
    "drm-driver:\tamdgpu\ndrm-client-id:\t10\ndrm-pdev:\t0000:0a:00.0\n"
    "drm-engine-gfx:\t1000 ns\ndrm-memory-vram:\t1024 KiB\ndrm-memory-gtt:\t6080 KiB\n"
    "drm-memory-cpu:\t0 KiB\n";
constexpr const char* kAmdgpuNew =
    "drm-driver:\tamdgpu\ndrm-client-id:\t11\ndrm-pdev:\t0000:0a:00.0\n"
    "drm-memory-vram:\t1024 KiB\ndrm-total-vram:\t3 MiB\ndrm-shared-vram:\t0\n"
    "drm-resident-vram:\t1 MiB\ndrm-total-gtt:\t512 MiB\n";
constexpr const char* kI915Discrete =
    "drm-driver:\ti915\ndrm-client-id:\t7\ndrm-pdev:\t0000:03:00.0\n"
    "drm-engine-render:\t9288864 ns\ndrm-total-system0:\t4 MiB\ndrm-resident-system0:\t4 MiB\n"
    "drm-total-local0:\t8 MiB\ndrm-resident-local0:\t8 MiB\n";
constexpr const char* kXeIntegrated =
    "drm-driver:\txe\ndrm-client-id:\t3\ndrm-pdev:\t0000:00:02.0\n"
    "drm-total-system:\t192 KiB\ndrm-shared-system:\t0\ndrm-total-gtt:\t64 KiB\n"
    "drm-total-stolen:\t4 MiB\n";
constexpr const char* kNoAddress = "drm-driver:\tv3d\ndrm-client-id:\t2\ndrm-total-system:\t4096\n";
constexpr const char* kPlainFile = "pos:\t0\nflags:\t0100002\nmnt_id:\t21\nino:\t685\n";

}  // namespace

TEST(DrmFdinfo, EachDriversShapeGivesItsDeviceMemory) {
  struct Case {
    const char* text;
    std::string adapter;
    std::uint64_t id;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {kAmdgpuOld, "0000:0a:00.0", 10, 1024 * 1024},        // video memory, not gtt or cpu
      {kAmdgpuNew, "0000:0a:00.0", 11, 3 * 1024 * 1024},    // drm-total- before drm-memory-
      {kI915Discrete, "0000:03:00.0", 7, 8 * 1024 * 1024},  // local0, not system0
      {kXeIntegrated, "0000:00:02.0", 3, 192 * 1024},       // no device memory: system
      {kNoAddress, "v3d", 2, 4096},                         // no drm-pdev: the driver; bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto client = tavrin::platform::parse_drm_fdinfo(c.text);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->adapter, c.adapter);
    EXPECT_EQ(client->id, c.id);
    EXPECT_EQ(client->bytes, c.bytes);
  }
  EXPECT_FALSE(tavrin::platform::parse_drm_fdinfo(kPlainFile));
  EXPECT_FALSE(tavrin::platform::parse_drm_fdinfo(""));
  // A figure that cannot be read counts nothing, and the rest still count.
  const auto odd = tavrin::platform::parse_drm_fdinfo(
      "drm-driver: amdgpu\ndrm-total-vram: 12 TiB\ndrm-total-vram1: x\ndrm-total-vram2: 5 KiB");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->bytes, 5u * 1024);
  EXPECT_FALSE(odd->id);
}

// A folder laid out as /proc: processes with their open files' links and fdinfo texts.
class ProcFolder {
 public:
  ProcFolder()
      : root_(fs::temp_directory_path() /
              ("tavrin-proc-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(root_);
  }
  ~ProcFolder() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }
  void open_file(unsigned pid, unsigned fd, const std::string& target, const std::string& fdinfo) {
    const fs::path p = root_ / std::to_string(pid);
    fs::create_directories(p / "fd");
    fs::create_directories(p / "fdinfo");
    fs::create_symlink(target, p / "fd" / std::to_string(fd));
    std::ofstream(p / "fdinfo" / std::to_string(fd)) << fdinfo;
  }

 private:
  fs::path root_;
};

TEST(DrmFdinfo, ProcessesSumTheirClientsOncePerAdapter) {
  using tavrin::platform::DrmProcessMemory;
  ProcFolder proc;
  EXPECT_TRUE(tavrin::platform::drm_process_memory(proc.root() / "absent").processes.empty());
  // Process 100: client 10 open twice (a duplicated file), client 11 on the same card, a discrete
  // Intel card, a socket and a file whose text only looks like a client's.
  proc.open_file(100, 3, "/dev/dri/renderD128", kAmdgpuOld);
  proc.open_file(100, 4, "/dev/dri/renderD128", kAmdgpuOld);
  proc.open_file(100, 5, "/dev/dri/card0", kAmdgpuNew);
  proc.open_file(100, 6, "/dev/dri/renderD129", kI915Discrete);
  proc.open_file(100, 7, "socket:[4242]", kPlainFile);
  proc.open_file(100, 8, "/home/user/notes.txt", kAmdgpuNew);
  // Process 2001 inherited client 10 from 100: the client counts in each process that holds it.
  proc.open_file(2001, 9, "/dev/dri/renderD128", kAmdgpuOld);
  proc.open_file(2001, 10, "/dev/accel/accel0", kNoAddress);
  // Process 300 has no DRM file at all; "self" and the like are no processes.
  proc.open_file(300, 0, "/dev/null", kPlainFile);
  fs::create_directories(proc.root() / "self" / "fd");

  auto reading = tavrin::platform::drm_process_memory(proc.root());
  EXPECT_TRUE(reading.complete);
  const std::vector<DrmProcessMemory> expected = {
      {100, "0000:03:00.0", 8u << 20},
      {100, "0000:0a:00.0", (1u << 20) + (3u << 20)},
      {2001, "0000:0a:00.0", 1u << 20},
      {2001, "v3d", 4096},
  };
  ASSERT_EQ(reading.processes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(reading.processes[i].pid, expected[i].pid) << i;
    EXPECT_EQ(reading.processes[i].adapter, expected[i].adapter) << i;
    EXPECT_EQ(reading.processes[i].bytes, expected[i].bytes) << i;
  }

  // A process whose open files cannot be read leaves the reading incomplete, the rest still read.
  std::ofstream(proc.root() / "400") << "";
  fs::create_directories(proc.root() / "401");
  std::ofstream(proc.root() / "401" / "fd") << "not a folder";
  reading = tavrin::platform::drm_process_memory(proc.root());
  EXPECT_FALSE(reading.complete);
  EXPECT_EQ(reading.processes.size(), expected.size());
}
