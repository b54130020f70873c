// The reader's memory stays within a small multiple of its input, whatever the input's shape.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "tavrin/common/json.hpp"

// Every allocation of this test program carries its size in a header, so that the bytes live at
// any moment (and their peak) are known while a test watches.
namespace {
constexpr std::size_t kHeader = 16;
bool g_watching = false;
long long g_live = 0;
long long g_peak = 0;

void* counted_alloc(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = g_watching ? n : 0;
  if (g_watching && (g_live += static_cast<long long>(n)) > g_peak) g_peak = g_live;
  return p + kHeader;
}
void counted_free(void* q) noexcept {
  if (!q) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  g_live -= static_cast<long long>(*reinterpret_cast<std::size_t*>(p));
  std::free(p);
}

// The peak of bytes allocated and not yet freed while `f` runs.
template <class F>
long long peak_bytes(F&& f) {
  g_live = g_peak = 0;
  g_watching = true;
  f();
  g_watching = false;
  return g_peak;
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

using namespace tavrin;
using namespace tavrin::json;

namespace {

constexpr std::size_t kSize = std::size_t{16} << 20;
constexpr std::size_t kFlat = std::size_t{4} << 20;

std::string repeated(std::string_view head, std::string_view unit, std::string_view tail,
                     std::size_t size = kSize) {
  std::string s(head);
  s.reserve(size + tail.size());
  while (s.size() + unit.size() + tail.size() <= size) s += unit;
  // A last element without its separator, so that the text stays valid.
  if (!s.empty() && s.back() == ',') s.pop_back();
  return s + std::string(tail);
}

}  // namespace

TEST(JsonReaderMemory, DeepTextsFailAtTheLimitHoldingLittle) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"brackets", std::string(kSize, '[')},
      {"objects", repeated("", "{\"a\":", "")},
  };
  for (auto& c : cases) {
    Result<nlohmann::ordered_json> v;
    auto peak = peak_bytes([&] { v = read_document(c.text, [](Reader& r) { return r.any(); }); });
    ASSERT_FALSE(v) << c.name;
    EXPECT_NE(v.error().message.find("recursion limit exceeded"), std::string::npos)
        << c.name << ": " << v.error().message;
    // Of what grows with the text, the reader keeps 128 levels; nlohmann's parser keeps a bit a
    // level and, between two strings or numbers, the characters it read (for its error messages).
    EXPECT_LT(peak, static_cast<long long>(5 * kSize)) << c.name;
  }
}

TEST(JsonReaderMemory, FlatTextsNeedAtMostNineTimesTheirSize) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty arrays", repeated("[", "[],", "]", kFlat)},
      {"one-digit numbers", repeated("[", "1,", "]", kFlat)},
      {"empty strings", repeated("[", "\"\",", "]", kFlat)},
      {"keys", repeated("{\"x\":[", "{\"\":0},", "]}", kFlat)},
      {"long string", "[\"" + std::string(kFlat - 4, 'a') + "\"]"},
  };
  for (auto& c : cases) {
    Result<void> v;
    auto peak =
        peak_bytes([&] { v = read_document(c.text, [](Reader& r) { return r.skip_value(); }); });
    ASSERT_TRUE(v) << c.name << ": " << v.error().message;
    EXPECT_LE(peak, static_cast<long long>(9 * c.text.size() + (1 << 20))) << c.name;
  }
}

TEST(JsonReaderMemory, FaultsDeepInsideASkippedValueAreStillFound) {
  const std::string deep(300, '[');
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"{\"skip\":" + deep + "1,}",
       "syntax error in value - unexpected '}'; expected '[', '{', or a literal at line 1 column "
       "311"},
      {"{\"skip\":" + deep, "EOF while parsing a value at line 1 column 308"},
      {"{\"skip\":" + deep + std::string(300, ']') + "} x",
       "trailing characters at line 1 column 611"},
  };
  for (auto& c : cases) {
    auto v = read_document(c.text, [](Reader& r) { return r.skip_value(); });
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message, c.error);
  }
}
