// The device's budget: its checks, hours, offers, the memory-pressure rule and the budget file.
#include "tavrin/device/budget.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavrin/common/files.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::device;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

// Monday 0 .. Sunday 6.
std::tm at(int weekday_monday0, int hour, int minute) {
  // Only the weekday, hour and minute are set, the rest stays zero. The C library counts from
  // Sunday as 0, so Monday 0 becomes 1 and Sunday 6 wraps round to 0.
  std::tm t{};
  t.tm_wday = (weekday_monday0 + 1) % 7;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

// All other fields keep their defaults, so only the windows can decide the result. A window is
// written as start minute, end minute and weekday bits.
v1::Budget with_hours(std::vector<v1::HoursWindow> hours) {
  v1::Budget b;
  b.hours = std::move(hours);
  return b;
}

// Backend 1 stands for the processor, which the Gpus test expects to be dropped. The cast takes
// the field's own type, so this compiles whether that is an enum or a number.
v1::Accelerator gpu(std::uint64_t bytes, std::uint32_t backend = 3) {
  v1::Accelerator a;
  a.backend = static_cast<decltype(a.backend)>(backend);
  a.name = "GPU";
  a.memory_bytes = bytes;
  a.measured_fp16_tflops = 12;
  return a;
}

}  // namespace

TEST(CheckBudget, GpuShareWindowsAndWeekdays) {
  auto share = [](float s) {
    v1::Budget b;
    b.gpu_share = s;
    return b;
  };
  struct Case {
    const char* name;
    v1::Budget budget;
    // Compared as a whole, so a change to the wording of a refusal has to be made here as well.
    std::string error;  // empty: the budget passes
  };
  // The rows sit on both sides of each limit. An end may be 1440, which is 24:00, but a start
  // stops at 1439; 127 sets all seven weekday bits and 128 is the eighth. -0 passes because it is
  // not less than 0. The messages show the float that was really stored, which is why 1e20f
  // appears with all its digits.
  const Case cases[] = {
      {"empty", v1::Budget{}, ""},
      {"share 1", share(1.0f), ""},
      {"share -0", share(-0.0f), ""},
      {"share just above 1", share(1.0000001f), "a GPU share is between 0 and 1, not 1.0000001"},
      {"share NaN", share(std::nanf("")), "a GPU share is between 0 and 1, not nan"},
      {"share negative", share(-0.5f), "a GPU share is between 0 and 1, not -0.5"},
      {"share large", share(1e20f), "a GPU share is between 0 and 1, not 100000002004087734272"},
      {"end 1440", with_hours({{0, 1440, 0}}), ""},
      {"start 1439", with_hours({{1439, 0, 0}}), ""},
      {"end 1441", with_hours({{0, 1441, 0}}), "0..1441 is not a time of day in minutes"},
      {"start 1440", with_hours({{1440, 60, 0}}), "1440..60 is not a time of day in minutes"},
      {"weekdays 127", with_hours({{0, 60, 127}}), ""},
      {"weekdays 128", with_hours({{0, 60, 128}}), "weekdays are seven bits, Monday first"},
      // The first failure in list order answers; the share is checked before the windows.
      {"windows in order", with_hours({{0, 60, 200}, {2000, 60, 0}}),
       "weekdays are seven bits, Monday first"},
      {"share first",
       [] {
         // Two faults in one budget, a start of 2000 and a share of 2, show which check answers
         // first.
         auto b = with_hours({{2000, 60, 0}});
         b.gpu_share = 2;
         return b;
       }(),
       "a GPU share is between 0 and 1, not 2"},
  };
  for (const auto& c : cases) {
    auto r = check_budget(c.budget);
    if (c.error.empty()) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a budget that passed.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    } else {
      // ASSERT leaves the test here, before the lines below would read an error that does not
      // exist.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      EXPECT_EQ(r.error().kind, ErrorKind::Invalid) << c.name;
    }
  }
}

TEST(BudgetHours, WindowsAcrossMidnightAndWeekdays) {
  // One bit for each weekday with Monday lowest, so Friday is 16 and Sunday 64. In the rows below,
  // 0 means every day.
  constexpr std::uint32_t kMonday = 1, kFriday = 1 << 4, kSunday = 1 << 6;
  // A start later than the end makes the window run over midnight: 1320 is 22 * 60 and 360 is 6 *
  // 60.
  const v1::HoursWindow friday_night{1320, 360, kFriday};  // 22:00-06:00, Fridays
  struct Case {
    const char* name;
    std::vector<v1::HoursWindow> hours;
    std::tm moment;
    bool open;
  };
  // The start minute is inside, the end minute outside. A window belongs to the day it starts on,
  // so the hours after midnight are checked against the day before: Saturday 01:00 is minute 60,
  // before 360, and Friday's bit is set, so it is open. On Friday 05:00 the bit asked for is
  // Thursday's, so it is closed. For Monday morning the day before wraps round to Sunday.
  const Case cases[] = {
      {"no windows", {}, at(3, 3, 0), true},
      {"Friday 23:30", {friday_night}, at(4, 23, 30), true},
      {"Saturday 01:00 belongs to Friday", {friday_night}, at(5, 1, 0), true},
      {"Saturday 23:30", {friday_night}, at(5, 23, 30), false},
      {"Friday 05:00 belongs to Thursday", {friday_night}, at(4, 5, 0), false},
      {"Saturday 06:00 is the end", {friday_night}, at(5, 6, 0), false},
      {"Sunday night runs into Monday", {{1320, 360, kSunday}}, at(0, 2, 0), true},
      {"Monday night does not run into Sunday", {{1320, 360, kMonday}}, at(6, 2, 0), false},
      {"every day over midnight, late", {{1320, 360, 0}}, at(2, 23, 0), true},
      {"every day over midnight, early", {{1320, 360, 0}}, at(2, 5, 59), true},
      {"every day over midnight, noon", {{1320, 360, 0}}, at(2, 12, 0), false},
      {"08:00-08:00 never", {{480, 480, 0}}, at(1, 8, 0), false},
      {"00:00-24:00 always", {{0, 1440, 0}}, at(6, 23, 59), true},
      {"daytime on its weekday", {{540, 1020, kMonday}}, at(0, 9, 0), true},
      {"daytime end is outside", {{540, 1020, kMonday}}, at(0, 17, 0), false},
      {"daytime on another weekday", {{540, 1020, kMonday}}, at(1, 10, 0), false},
      {"any window admits", {{480, 480, 0}, {540, 1020, 0}}, at(1, 10, 0), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_budget_hours(with_hours(c.hours), c.moment), c.open) << c.name;
}

TEST(BudgetOffers, MemoryAtAMoment) {
  const auto noon = at(2, 12, 0);
  // A budget with nothing set offers all the memory, while no budget at all (nullopt) offers half.
  // The two must not be mixed up.
  v1::Budget all;
  v1::Budget four;
  four.memory_bytes = 4 * kGiB;
  v1::Budget forty;
  forty.memory_bytes = 40 * kGiB;
  v1::Budget paused = four;
  paused.paused = true;
  v1::Budget nights = four;
  // 22:00 to 06:00 every day, so noon lies outside and 23:00 inside.
  nights.hours = {{1320, 360, 0}};
  EXPECT_EQ(memory_offered_at(std::nullopt, 16 * kGiB, noon), 8 * kGiB);
  EXPECT_EQ(memory_offered_at(std::nullopt, 16 * kGiB + 1, noon), 8 * kGiB);  // truncated
  EXPECT_EQ(memory_offered_at(all, 16 * kGiB, noon), 16 * kGiB);
  EXPECT_EQ(memory_offered_at(four, 16 * kGiB, noon), 4 * kGiB);
  // The budget is a ceiling, not a promise: 40 GiB on a 16 GiB computer gives 16.
  EXPECT_EQ(memory_offered_at(forty, 16 * kGiB, noon), 16 * kGiB);
  EXPECT_EQ(memory_offered_at(paused, 16 * kGiB, noon), 0u);
  EXPECT_EQ(memory_offered_at(nights, 16 * kGiB, noon), 0u);
  EXPECT_EQ(memory_offered_at(nights, 16 * kGiB, at(2, 23, 0)), 4 * kGiB);
}

TEST(BudgetOffers, Cores) {
  v1::Budget four;
  four.cpu_cores = 4;
  v1::Budget zero;
  EXPECT_EQ(offered_cores(four, 8, std::nullopt), 4u);
  EXPECT_EQ(offered_cores(four, 2, std::nullopt), 2u);
  // Zero cores in a budget means no limit, so all 8 are offered.
  EXPECT_EQ(offered_cores(zero, 8, std::nullopt), 8u);
  EXPECT_EQ(offered_cores(std::nullopt, 8, std::nullopt), 4u);
  // Half of 7 is 3.5 and goes up to 4, whereas half the memory is rounded down.
  EXPECT_EQ(offered_cores(std::nullopt, 7, std::nullopt), 4u);
  EXPECT_EQ(offered_cores(std::nullopt, 8, 2u), 2u);  // two performance cores
  // At least one core is offered, even when the count of fast cores or of all cores is 0.
  EXPECT_EQ(offered_cores(std::nullopt, 8, 0u), 1u);
  EXPECT_EQ(offered_cores(std::nullopt, 0, std::nullopt), 1u);
}

TEST(BudgetOffers, Gpus) {
  const auto noon = at(2, 12, 0);
  std::vector<v1::Accelerator> devices{gpu(8 * kGiB), gpu(16 * kGiB, 1)};
  // The last argument is a memory size that replaces the listed one; 0 keeps the listed one. With
  // half the GPU, 8 GiB gives 4, and a size of 12 GiB gives 6.
  auto all = offered_gpus(devices, std::nullopt, noon, 0);
  ASSERT_EQ(all.size(), 1u);  // the processor entry is dropped
  EXPECT_EQ(all[0].memory_bytes, 8 * kGiB);
  EXPECT_EQ(all[0].measured_fp16_tflops, 12.0f);
  v1::Budget half;
  half.gpu_share = 0.5f;
  EXPECT_EQ(offered_gpus(devices, half, noon, 0)[0].memory_bytes, 4 * kGiB);
  EXPECT_EQ(offered_gpus(devices, half, noon, 12 * kGiB)[0].memory_bytes, 6 * kGiB);
  EXPECT_EQ(offered_gpus(devices, std::nullopt, noon, 4 * kGiB)[0].memory_bytes, 4 * kGiB);
  v1::Budget keep;
  keep.keep_gpu = true;
  // A kept GPU stays in the list with 0 bytes and is not dropped like the processor, so [0] is
  // still there to read. The same goes for a paused budget.
  EXPECT_EQ(offered_gpus(devices, keep, noon, 0)[0].memory_bytes, 0u);
  v1::Budget paused;
  paused.paused = true;
  EXPECT_EQ(offered_gpus(devices, paused, noon, 12 * kGiB)[0].memory_bytes, 0u);
  // check_budget would refuse a share of 3, but offered_gpus is called without it here and limits
  // the share to the whole GPU.
  v1::Budget over;
  over.gpu_share = 3.0f;
  EXPECT_EQ(offered_gpus(devices, over, noon, 0)[0].memory_bytes, 8 * kGiB);
}

TEST(BudgetOffers, LessThanBefore) {
  const auto noon = at(2, 12, 0);
  const std::uint64_t total = 16 * kGiB;
  auto memory = [](std::uint64_t bytes) {
    v1::Budget b;
    b.memory_bytes = bytes;
    return b;
  };
  auto share = [](float s) {
    v1::Budget b;
    b.gpu_share = s;
    return b;
  };
  v1::Budget paused;
  paused.paused = true;
  v1::Budget keep;
  keep.keep_gpu = true;
  struct Case {
    const char* name;
    std::optional<v1::Budget> previous;
    v1::Budget next;
    bool less;
  };
  // What counts is what is offered at noon, not the numbers in the budget. No budget offers 8 of
  // the 16 GiB, so 1 GiB is less and 8 GiB is not. One part shrinking is enough: from none to half
  // the GPU the memory grows to 16 GiB, yet the answer is true. A share of 0 is the whole GPU, so
  // going there from a half is more. Paused or outside its hours, a budget offers nothing, and
  // nothing can be less than that.
  const Case cases[] = {
      {"none to 1 GiB", std::nullopt, memory(kGiB), true},
      {"none to 8 GiB", std::nullopt, memory(8 * kGiB), false},
      {"none to all", std::nullopt, v1::Budget{}, false},
      {"none to half the GPU", std::nullopt, share(0.5f), true},
      {"all to paused", v1::Budget{}, paused, true},
      {"paused to 1 GiB", paused, memory(kGiB), false},
      {"kept GPU to half the GPU", keep, share(0.5f), false},
      {"half the GPU to a quarter", share(0.5f), share(0.25f), true},
      {"half the GPU to the whole", share(0.5f), share(0.0f), false},
      {"outside its hours before", with_hours({{0, 60, 0}}), memory(kGiB), false},
      {"outside its hours now", v1::Budget{}, with_hours({{0, 60, 0}}), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(budget_offers_less(c.previous, c.next, total, noon), c.less) << c.name;
}

TEST(MemoryPressure, ReadsTheFirstSomeLine) {
  struct Case {
    const char* text;
    bool found;
    float fraction;
  };
  // The text has the form of Linux's pressure files, where avg10 is a percentage: 12.50 becomes
  // 0.125. The line must begin with "some ", so a leading space rules it out, but avg10 may stand
  // anywhere in it, after spaces or a tab. A missing or malformed number counts as not found, with
  // a fraction of 0.
  const Case cases[] = {
      {"some avg10=12.50 avg60=3.00 avg300=1.00 total=1234\nfull avg10=2.00 avg60=0.00 avg300=0.00 "
       "total=5\n",
       true, 0.125f},
      {"full avg10=90.00\nsome avg10=1.00 avg60=0.00\n", true, 0.01f},
      {"some  avg60=4.00\tavg10=50.00\n", true, 0.5f},
      {"some avg60=4.00 total=3\nsome avg10=50.00\n", false,
       0},  // only the first "some " line counts
      {"full avg10=12.50\n", false, 0},
      {" some avg10=12.50\n", false, 0},
      {"some avg10= avg60=1.00\n", false, 0},
      {"some avg10=1.5x\n", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    const auto p = memory_pressure(c.text);
    EXPECT_EQ(p.found, c.found) << c.text;
    EXPECT_FLOAT_EQ(p.fraction, c.fraction) << c.text;
  }
}

TEST(MemoryPressure, OfferKeepsToWhatTheComputerCanGive) {
  MemorySnapshot snap;
  snap.own_pid = 100;
  snap.available_bytes = 5 * kGiB;
  // Each entry is a process id, its parent's id and the bytes it holds. Own memory is this process
  // plus its direct children, here 1 + 2 = 3 GiB.
  snap.processes = {
      {100, 1, 1 * kGiB},    // this process
      {200, 100, 2 * kGiB},  // an engine it started
      {300, 200, 4 * kGiB},  // the engine's own child is not counted
      {400, 1, 8 * kGiB},    // someone else's
  };
  EXPECT_EQ(memory_under_pressure(16 * kGiB, snap), 8 * kGiB);  // own 3 + available 5
  // The first argument is the upper limit: 8 GiB could be given, 4 were asked for.
  EXPECT_EQ(memory_under_pressure(4 * kGiB, snap), 4 * kGiB);
  snap.pressure_text = "some avg10=9.99 avg60=0.00\n";
  EXPECT_EQ(memory_under_pressure(16 * kGiB, snap), 8 * kGiB);
  // Pressure counts from 10 percent on; 9.99 just above changes nothing. Once it is reached the 5
  // GiB available are no longer added, and only the 3 GiB already held remain.
  snap.pressure_text = "some avg10=10.00 avg60=0.00\n";
  EXPECT_EQ(memory_under_pressure(16 * kGiB, snap), 3 * kGiB);  // keeps what it holds
  EXPECT_EQ(memory_under_pressure(2 * kGiB, snap), 2 * kGiB);
  snap.pressure_text.clear();
  // A plain sum would wrap round to just under 3 GiB and shrink the offer. Held at the largest
  // value, it leaves the 16 GiB limit to decide.
  snap.available_bytes = std::numeric_limits<std::uint64_t>::max();  // the sum saturates
  EXPECT_EQ(memory_under_pressure(16 * kGiB, snap), 16 * kGiB);
}

TEST(BudgetFile, WrittenWholeAndReadBack) {
  test_support::TempFolder dir;
  const fs::path data = dir / "a" / "b";  // made with its parents
  // No file reads as no budget, which is not the same as an empty one.
  EXPECT_FALSE(read_budget(data).has_value());
  EXPECT_TRUE(budget_to_bytes(v1::Budget{}).empty());  // defaults are absent

  v1::Budget b;
  b.memory_bytes = 5 * kGiB;
  b.cpu_cores = 4;
  b.gpu_share = 0.5f;
  b.hours = {{1320, 360, 16}};
  b.keep_gpu = true;
  b.hold_gpu = true;
  ASSERT_TRUE(write_budget(data, b));
  auto stored = read_file(data / "budget.pb", 1 << 20);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, budget_to_bytes(b));
  // The bytes are allocated at their exact size, with no spare room left over.
  EXPECT_EQ(budget_to_bytes(b).capacity(), budget_to_bytes(b).size());
  // No partial file may be left behind once the write has succeeded.
  EXPECT_FALSE(fs::exists(data / "budget.pb.partial"));
  EXPECT_EQ(read_budget(data), b);

  // A budget that does not check is refused and the file keeps the last accepted one.
  v1::Budget bad = b;
  // One bad window among good ones is enough to refuse the whole budget.
  bad.hours.push_back({0, 1441, 0});
  auto refused = write_budget(data, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "0..1441 is not a time of day in minutes");
  EXPECT_EQ(read_budget(data), b);

  // A data folder that cannot be made is the system's error.
  ASSERT_TRUE(write_file_atomic(dir / "file", std::string_view("x")));
  // The parent here is a regular file, so no folder can be made below it. The kind is Io, unlike
  // the Invalid of a budget that fails its checks.
  auto blocked = write_budget(dir / "file" / "data", b);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, ErrorKind::Io);
}

TEST(BudgetFile, ADamagedFileGoesAsideAndNothingIsOffered) {
  test_support::TempFolder dir;
  const Bytes damaged{0xff, 0xff, 0xff};
  ASSERT_TRUE(write_file_atomic(dir / "budget.pb", damaged));
  testing::internal::CaptureStderr();
  auto read = read_budget(dir.path);
  // Taken before the first ASSERT, so that a failing test does not leave stderr captured.
  const std::string told = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(read.has_value());
  // A damaged file reads as a paused budget and not as none, because none would offer half the
  // memory, 8 GiB here.
  EXPECT_TRUE(read->paused);
  EXPECT_EQ(memory_offered_at(read, 16 * kGiB, at(0, 12, 0)), 0u);
  EXPECT_NE(told.find("budget.pb.bad"), std::string::npos) << told;
  // With the file moved aside, the next read finds no budget.pb. It must still answer paused, not
  // "no budget", which the second read below checks.
  EXPECT_FALSE(fs::exists(dir / "budget.pb"));
  EXPECT_EQ(read_file(dir / "budget.pb.bad", 64), damaged);

  // It stays so on every later read, until the owner sets a budget again.
  EXPECT_EQ(read_budget(dir.path), read);
  v1::Budget next;
  next.cpu_cores = 2;
  ASSERT_TRUE(write_budget(dir.path, next));
  EXPECT_EQ(read_budget(dir.path), next);
  // Setting a new budget ends the pause but leaves the damaged file where it was put aside.
  EXPECT_EQ(read_file(dir / "budget.pb.bad", 64), damaged);
}
