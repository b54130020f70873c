// Files (opening modes, positioned reads and writes, facts, locks), mounted disks and waiting for
// input on a descriptor.
#include <gtest/gtest.h>
// A pipe stands for a terminal's input.
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "tavrin/common/encoding.hpp"
#include "tavrin/platform/disks.hpp"
#include "tavrin/platform/file.hpp"
#include "tavrin/platform/input_wait.hpp"
#include "tavrin/test_support/temp_folder.hpp"

using namespace tavrin;
using namespace tavrin::platform;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) { return as_bytes(s); }

// Covers three cases on one path: plain opening needs an existing file, CreateIfMissing keeps what
// is there, and Truncate empties it.
TEST(File, OpeningModesKeepOrEmptyTheBytes) {
  test_support::TempFolder dir;
  auto missing = File::open(dir / "f", FileAccess::Read);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::Io));
  EXPECT_EQ(missing.error().os_error, ENOENT);

  auto f = File::open(dir / "f", FileAccess::ReadWrite, FileCreation::CreateIfMissing);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->write_all(bytes_of("hello world")));
  f->close();
  // 11 is the length of "hello world", so opening with CreateIfMissing left the content alone.
  EXPECT_EQ(File::open(dir / "f", FileAccess::Write, FileCreation::CreateIfMissing)->size().value(),
            11u);
  EXPECT_EQ(File::open(dir / "f", FileAccess::Write, FileCreation::Truncate)->size().value(), 0u);
}

TEST(File, PositionedReadsStopOnlyAtTheEnd) {
  test_support::TempFolder dir;
  auto f = File::open(dir / "f", FileAccess::ReadWrite, FileCreation::Truncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->set_length(10));  // a hole of zeros
  // Writing 3 bytes at offset 8 of a 10-byte file overwrites its last two and extends it to 11.
  ASSERT_TRUE(f->pwrite_all(bytes_of("abc"), 8));
  ASSERT_TRUE(f->sync());
  std::uint8_t buf[8];
  // Asks for 8 bytes from offset 6 and gets the 5 that remain: zeros at 6 and 7, then "abc". A
  // short count means the end of the file and is not an error.
  EXPECT_EQ(f->pread_full(buf, 6).value(), 5u);
  // The explicit length keeps the string from ending at its first zero byte.
  EXPECT_EQ(std::string(buf, buf + 5), std::string("\0\0abc", 5));
  ASSERT_TRUE(f->seek(9));
  // Reads from the file's own position: 9 and 10 are the two bytes left before the end.
  EXPECT_EQ(f->read_full(buf).value(), 2u);
  auto facts = f->facts();
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->size, 11u);
  EXPECT_TRUE(facts->regular);
  EXPECT_GT(facts->mtime_ns, 0);
}

TEST(File, FactsOfALinkAreItsOwn) {
  test_support::TempFolder dir;
  std::ofstream(dir / "target") << "twelve bytes";
  std::filesystem::create_symlink(dir / "target", dir / "link");
  auto target = file_facts_no_follow(dir / "target");
  auto link = file_facts_no_follow(dir / "link");
  ASSERT_TRUE(target && link);
  EXPECT_TRUE(target->regular);
  EXPECT_EQ(target->size, 12u);
  EXPECT_FALSE(link->regular);
  // The size of a symbolic link is the length of the path it stores, not the 12 bytes of its
  // target.
  EXPECT_EQ(link->size, (dir / "target").string().size());
  EXPECT_FALSE(file_facts_no_follow(dir / "missing"));
}

// Both files are open before either locks, so the refusal comes from the lock and not from
// opening.
TEST(File, AnExclusiveLockExcludesEveryOtherOpenUntilClosed) {
  test_support::TempFolder dir;
  auto a = File::open(dir / "lock", FileAccess::ReadWrite, FileCreation::CreateIfMissing);
  auto b = File::open(dir / "lock", FileAccess::ReadWrite);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->try_lock_exclusive().value());
  // A held lock is a successful result holding false, hence value() here; an error would be
  // something else.
  EXPECT_FALSE(b->try_lock_exclusive().value());  // another open, even in this process
  // Closing is the only release here; b then gets the lock through the descriptor it already had.
  a->close();
  EXPECT_TRUE(b->try_lock_exclusive().value());
}

TEST(Disks, TheRootFileSystemIsListed) {
  bool root = false;
  for (const auto& d : mounted_disks()) root = root || d.mount_point == "/";
  EXPECT_TRUE(root);
}

// Walks one pipe through its states in order: empty, one byte waiting, then closed by the writer.
TEST(InputWait, NothingYetThenAByteThenTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The write end is still open, so an empty pipe means no input yet, not the end.
  EXPECT_EQ(wait_for_input(fds[0], std::chrono::milliseconds(10)), InputWait::NotYet);
  ASSERT_EQ(::write(fds[1], "y", 1), 1);
  EXPECT_EQ(wait_for_input(fds[0], std::chrono::milliseconds(1000)), InputWait::Ready);
  // Takes the only byte, so that the next wait can become ready through the closing alone.
  EXPECT_EQ(read_input_byte(fds[0]), 'y');
  ::close(fds[1]);
  // The end of input counts as Ready too, so a waiter wakes up; only the read that follows,
  // returning no byte, tells it from data.
  EXPECT_EQ(wait_for_input(fds[0], std::chrono::milliseconds(1000)), InputWait::Ready);
  EXPECT_EQ(read_input_byte(fds[0]), std::nullopt);
  ::close(fds[0]);
}

}  // namespace
