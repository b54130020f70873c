// The LMDB wrapper: what a transaction leaves behind on each way out, cursors, and the kinds of
// its errors.
// getpid() straight from the system: it only makes the test folder's name unique.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tavrin/common/lmdb.hpp"

using namespace tavrin;
using namespace tavrin::lmdb;
namespace fs = std::filesystem;

namespace {

struct LmdbTest : ::testing::Test {
  fs::path dir =
      fs::temp_directory_path() / ("tavrin-lmdb-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  Env open(std::size_t map_size = std::size_t{1} << 24) {
    return Env::open(dir / "t.mdb", EnvOptions{.max_tables = 2, .map_size = map_size}).value();
  }
};

std::optional<std::string> value_at(const Env& env, Table t, std::string_view key) {
  auto txn = Txn::read(env).value();
  auto v = txn.get(t, key).value();
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

}  // namespace

TEST_F(LmdbTest, WritesStayOnlyWhenCommitted) {
  Env env = open();
  Table t;
  {
    auto txn = Txn::write(env).value();
    t = txn.open_table("t").value();
    ASSERT_TRUE(txn.put(t, "a", "1"));
    ASSERT_TRUE(txn.commit());
  }
  {
    auto txn = Txn::write(env).value();
    ASSERT_TRUE(txn.put(t, "b", "2"));
    EXPECT_TRUE(txn.remove(t, "a").value());
    EXPECT_FALSE(txn.remove(t, "zz").value());
    // Left without a commit: aborted.
  }
  EXPECT_EQ(value_at(env, t, "a"), "1");
  EXPECT_EQ(value_at(env, t, "b"), std::nullopt);

  // A table that is not there is not made by a reader.
  auto reader = Txn::read(env).value();
  auto missing = reader.open_table("other", {.create = false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST_F(LmdbTest, CursorsWalkAndDeleteInKeyOrder) {
  Env env = open();
  auto txn = Txn::write(env).value();
  Table t = txn.open_table("log", {.integer_keys = true}).value();
  for (std::uint64_t i : {300u, 5u, 70u, 1000u})
    ASSERT_TRUE(txn.put(t, integer_key(i), std::to_string(i)));
  {
    auto c = txn.cursor(t).value();
    auto at = c.seek(integer_key(std::uint64_t{6})).value();
    ASSERT_TRUE(at);
    EXPECT_EQ(at->value, "70");
    EXPECT_EQ(c.next().value()->value, "300");
    ASSERT_TRUE(c.remove());
    EXPECT_EQ(c.last().value()->value, "1000");
    EXPECT_FALSE(c.next().value());
    EXPECT_EQ(c.first().value()->value, "5");
  }
  ASSERT_TRUE(txn.commit());
  auto read = Txn::read(env).value();
  auto c = read.cursor(t).value();
  std::string seen;
  for (auto at = c.first().value(); at; at = c.next().value()) seen += std::string(at->value) + " ";
  EXPECT_EQ(seen, "5 70 1000 ");
}

TEST_F(LmdbTest, ErrorsHaveKinds) {
  auto nowhere = Env::open(dir / "missing" / "t.mdb", {});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, ErrorKind::Io);
  EXPECT_EQ(nowhere.error().os_error, ENOENT);

  Env env = open(std::size_t{1} << 16);
  auto txn = Txn::write(env).value();
  Table t = txn.open_table("t").value();
  auto full = txn.put(t, "big", std::string(1 << 20, 'x'));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, ErrorKind::Capacity);
  EXPECT_EQ(full.error().message, "MDB_MAP_FULL: Environment mapsize limit reached");
}

// No descriptor of an environment is left for a program this process starts.
TEST_F(LmdbTest, DescriptorsCloseOnExec) {
  auto env = open();
  int seen = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(e.path(), ec);
    if (ec || target.parent_path() != dir) continue;
    ++seen;
    const int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
  }
  EXPECT_GE(seen, 2);  // the data file and its lock file at least
}
