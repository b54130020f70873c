// The tray's image against golden pictures, and its reading of a snapshot: the tooltip's lines,
// the share level a budget matches and the budgets the menu sends.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "tavrin/desktop/core/tray_icon.hpp"
#include "tavrin/desktop/core/tray_status.hpp"

namespace tavrin::desktop::core {
namespace {

namespace fs = std::filesystem;

// Compares rendered tray icons byte for byte with stored pictures, and checks the texts, share
// levels and budgets worked out from hand-built snapshots. read_png brings a picture back to the
// raw layout the renderer produces, and write_png does the reverse when the pictures are to be
// renewed. The status tests start from snapshot(), where the first device is this one, and change
// only what they are about. The pictures are read from and written to the source tree, whose path
// is fixed when the tests are built.
const fs::path kGolden = fs::path(TAVRIN_SOURCE_DIR) / "desktop/core/tests/golden";

// The picture's RGBA bytes, rows from the top; empty when it cannot be read.
std::vector<std::uint8_t> read_png(const fs::path& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    g_clear_error(&error);
    return {};
  }
  std::vector<std::uint8_t> out;
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* p = gdk_pixbuf_read_pixels(pixbuf);
  // A picture of another size or without alpha also gives an empty result, which the caller's size
  // check reports. Rows are copied one at a time because the rowstride may include padding after
  // the w * 4 bytes of pixels.
  if (gdk_pixbuf_get_n_channels(pixbuf) == 4 && w == kTrayIconSide && h == kTrayIconSide)
    for (int r = 0; r < h; ++r) out.insert(out.end(), p + r * stride, p + r * stride + w * 4);
  g_object_unref(pixbuf);
  return out;
}

void write_png(const fs::path& path, const TrayIconPixels& pixels) {
  // The pixbuf borrows the pixels without copying them and has no destroy function, so they must
  // outlive it. The rows are packed, hence a stride of four bytes per pixel.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSide,
                               kTrayIconSide, kTrayIconSide * 4, nullptr, nullptr);
  gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

TEST(TrayIcon, MatchesTheGoldenPictures) {
  // Only the variable's presence counts; even an empty value turns on rewriting.
  const bool update = std::getenv("TAVRIN_UPDATE_GOLDEN") != nullptr;
  struct Case {
    const char* file;
    float busy;
    bool paused;
  };
  // 0.004 draws as 0 does: the arc never shrinks below a 25th of the circle.
  const std::vector<Case> cases{{"busy-0.png", 0, false},          {"busy-0.png", 0.004f, false},
                                {"busy-0.375.png", 0.375f, false}, {"busy-1.png", 1, false},
                                {"busy-1.png", 7, false},          {"paused.png", 0.5f, true}};
  for (const auto& c : cases) {
    const auto pixels = render_tray_icon(c.busy, c.paused);
    // 0.004 and 7 share their files with 0 and 1 and must draw the same. They are only compared,
    // never written, or they would replace the very picture they are checked against.
    if (update && c.busy != 0.004f && c.busy != 7) write_png(kGolden / c.file, pixels);
    const auto golden = read_png(kGolden / c.file);
    // Must stop here on a mismatch: the std::equal below reads as many bytes from the pixels as
    // the golden picture has.
    ASSERT_EQ(golden.size(), pixels.size()) << c.file;
    EXPECT_TRUE(std::equal(golden.begin(), golden.end(), pixels.begin()))
        << c.file << " for busy " << c.busy;
  }
  // The paused disc is grey with no gold anywhere; the running one has its dot.
  auto has_gold = [](const TrayIconPixels& p) {
    // Steps over whole RGBA pixels and wants the exact colour, so blended edge pixels do not
    // count; alpha is not looked at.
    for (std::size_t i = 0; i < p.size(); i += 4)
      if (p[i] == 242 && p[i + 1] == 193 && p[i + 2] == 86) return true;
    return false;
  };
  EXPECT_FALSE(has_gold(render_tray_icon(0.5f, true)));
  EXPECT_TRUE(has_gold(render_tray_icon(0.5f, false)));
  // A busy value that is not a number is drawn as idle.
  EXPECT_EQ(render_tray_icon(NAN, false), render_tray_icon(0, false));
}

// The key is one byte repeated 32 times, so different bytes give different devices.
v1::NodeId device_id(std::uint8_t b) {
  return v1::NodeId{.ed25519_public_key = tavrin::Bytes(32, b)};
}

// Device i gets the id i + 1, so the first one, which carries the given name, matches this_node.
// Each shares 8 of 32 GiB and 2 of 3 cores.
v1::ClusterSnapshot snapshot(std::size_t devices, std::string name) {
  v1::ClusterSnapshot s;
  s.id = v1::ClusterId{.ed25519_public_key = tavrin::Bytes(32, 7)};
  s.this_node = device_id(1);
  for (std::size_t i = 0; i < devices; ++i) {
    v1::DeviceInfo d;
    d.id = device_id(static_cast<std::uint8_t>(i + 1));
    d.name = i == 0 ? name : "other";
    d.memory_total_bytes = std::uint64_t{32} << 30;
    d.cpu_cores = 3;
    d.budget = v1::Budget{.memory_bytes = std::uint64_t{8} << 30, .cpu_cores = 2};
    s.devices.push_back(std::move(d));
  }
  return s;
}

TEST(TrayStatus, TheTooltipsLines) {
  EXPECT_EQ(status_tooltip(status_from_snapshot(snapshot(1, "desk"))), "Tavrin on desk: Ready");
  EXPECT_EQ(status_tooltip(status_from_snapshot(snapshot(3, "desk"))),
            "Tavrin on desk: Ready, with 2 other devices");
  EXPECT_EQ(status_tooltip(status_from_snapshot(snapshot(2, "desk"))),
            "Tavrin on desk: Ready, with 1 other devices");
  // Without a name the " on ..." part is left out altogether.
  EXPECT_EQ(status_tooltip(status_from_snapshot(snapshot(1, ""))), "Tavrin: Ready");
  // A device of no cluster: its agent's snapshot names no cluster, paused or not.
  for (const bool paused : {false, true}) {
    auto alone = snapshot(1, "desk");
    alone.id.reset();
    alone.devices[0].budget->paused = paused;
    // Belonging to no cluster outranks the pause: both rounds must give the same line.
    EXPECT_FALSE(status_from_snapshot(alone).in_cluster);
    EXPECT_EQ(status_tooltip(status_from_snapshot(alone)),
              "Tavrin on desk: In no cluster yet: open Tavrin to create one or join one");
  }

  auto running = snapshot(2, "desk");
  // This plan stands first but has no stage on this device, and in the second plan this device is
  // only the second stage. The model is found only by looking through all plans and stages.
  v1::PlacementPlan other_plan;
  other_plan.model = v1::ModelRef{.name = "not-mine"};
  other_plan.stages.push_back(v1::Stage{.node = device_id(2)});
  v1::PlacementPlan plan;
  plan.model = v1::ModelRef{.name = "qwen"};
  plan.stages.push_back(v1::Stage{.node = device_id(2)});
  plan.stages.push_back(v1::Stage{.node = device_id(1)});
  running.plans = {other_plan, plan};
  v1::Telemetry t;
  t.node = device_id(1);
  // The largest real value counts. NAN comes first on purpose, since a plain running maximum could
  // get stuck on it. The other device's telemetry, listed before this one, must be passed over.
  t.stages = {v1::StageLoad{.busy_fraction = NAN}, v1::StageLoad{.busy_fraction = 0.375f},
              v1::StageLoad{.busy_fraction = 0.1f}};
  running.telemetry = {v1::Telemetry{.node = device_id(2)}, t};
  const auto status = status_from_snapshot(running);
  EXPECT_EQ(status.model, "qwen");
  EXPECT_FLOAT_EQ(status.busy, 0.375f);
  // 0.375 is 37.5 %, shown rounded as 38 %.
  EXPECT_EQ(status_tooltip(status), "Tavrin on desk: Helping run qwen, 38 % busy");

  auto paused = running;
  // A pause outranks a running plan: the plans and the load are still in this snapshot.
  paused.devices[0].budget->paused = true;
  EXPECT_EQ(status_tooltip(status_from_snapshot(paused)), "Tavrin on desk: Sharing is paused");

  // A fraction above 1 is shown as 100 %. The telemetry list holds copies, so it is assigned again
  // after the change.
  t.stages = {v1::StageLoad{.busy_fraction = 3}};
  running.telemetry = {t};
  EXPECT_EQ(status_line(status_from_snapshot(running)), "Helping run qwen, 100 % busy");
  EXPECT_EQ(no_answer_tooltip("connection timed out"),
            "Tavrin: the agent does not answer (connection timed out)");
  EXPECT_EQ(starting_tooltip(), "Tavrin: starting");
  EXPECT_EQ(agent_failed_tooltip("cannot start /a/tavrin-node (No such file or directory)"),
            "Tavrin: the agent did not start: cannot start /a/tavrin-node (No such file or "
            "directory)");
}

TEST(TrayStatus, ShareLevelsAndTheBudgetsSent) {
  TrayStatus s;
  // 8 of 32 GiB is a quarter, level 0; 16 of 32 is a half, level 1; 11 of 32, about 0.34, matches
  // no level. With a total of 0 there is no share to compute, so no level matches either.
  s.memory_total = std::uint64_t{32} << 30;
  s.budget.memory_bytes = std::uint64_t{8} << 30;
  EXPECT_EQ(current_share_level(s), 0u);
  s.budget.memory_bytes = std::uint64_t{11} << 30;
  EXPECT_EQ(current_share_level(s), std::nullopt);
  s.budget.memory_bytes = std::uint64_t{16} << 30;
  EXPECT_EQ(current_share_level(s), 1u);
  s.memory_total = 0;
  EXPECT_EQ(current_share_level(s), std::nullopt);

  struct Case {
    std::uint32_t cores;
    float fraction;
    std::uint32_t sent;
  };
  // 3 x 0.5 = 1.5 becomes 2 and 16 x 0.75 is exactly 12. Small results are raised to one core,
  // even when the device reports none.
  for (const auto& c : std::vector<Case>{
           {3, 0.5f, 2}, {2, 0.25f, 1}, {1, 0.25f, 1}, {0, 0.75f, 1}, {16, 0.75f, 12}}) {
    TrayStatus t;
    t.cores_total = c.cores;
    // 1001 divides by neither 2 nor 4, so the cut-off shows: half is 500.5 and 500 bytes are sent.
    t.memory_total = 1001;
    // Choosing a share changes only cores and memory; the fields set here must come through
    // untouched.
    t.budget = v1::Budget{.gpu_share = 0.5f, .hours = {v1::HoursWindow{1, 2, 3}}, .keep_gpu = true};
    const auto b = share_budget(t, c.fraction);
    EXPECT_EQ(b.cpu_cores, c.sent) << c.cores << " x " << c.fraction;
    EXPECT_EQ(b.memory_bytes, static_cast<std::uint64_t>(1001 * c.fraction));
    EXPECT_EQ(b.gpu_share, 0.5f);
    EXPECT_EQ(b.hours, t.budget.hours);
    EXPECT_TRUE(b.keep_gpu);
  }
  TrayStatus running;
  running.budget = v1::Budget{.memory_bytes = 5, .cpu_cores = 2};
  // The menu's pause item works as a switch: the budget sent has the pause flipped and keeps the
  // rest, here the 5 bytes of memory.
  EXPECT_TRUE(pause_budget(running).paused);
  EXPECT_EQ(pause_budget(running).memory_bytes, 5u);
  running.paused = running.budget.paused = true;
  EXPECT_FALSE(pause_budget(running).paused);
}

}  // namespace
}  // namespace tavrin::desktop::core
