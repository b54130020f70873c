// `create`, `invite` and `join` as the program runs them: two processes on loopback, with the
// test typing at the inviting terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tavrin/common/time.hpp"
#include "tavrin/device/state_store.hpp"
#include "tavrin/membership/ticket.hpp"
#include "tavrin/network/identity.hpp"
#include "tavrin/test_support/program.hpp"
#include "tavrin/test_support/temp_folder.hpp"

namespace tavrin::joining {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

using test_support::line_after;
using test_support::Program;

// Runs the real program in child processes, with each test's data and home folders inside its own
// temporary folder.
class Commands : public ::testing::Test {
 protected:
  std::string dir(const std::string& name) const { return (tmp_.path / name).string(); }
  Program run(std::vector<std::string> args) {
    return Program(std::string(TAVRIN_BINARY_DIR) + "/node/tavrin-node/tavrin-node",
                   std::move(args),
                   {"HOME=" + (tmp_.path / "home").string(), "PATH=/usr/bin:/bin",
                    "ASAN_OPTIONS=detect_leaks=0"});
  }

  // A failed ASSERT leaves only this helper, not the test that called it.
  void create_cluster(const std::string& data, const std::string& name) {
    Program create = run({"--data", data, "create", "--name", name});
    ASSERT_EQ(create.finish(), 0) << create.err;
    EXPECT_TRUE(create.out.starts_with("Created " + name + " (cluster ")) << create.out;
    EXPECT_TRUE(create.out.ends_with(").\nAdd a device with: tavrin-node invite\n")) << create.out;
  }

  test_support::TempFolder tmp_;
};

// Follows one ticket through a refused attempt and a successful join, then compares what both
// sides stored.
TEST_F(Commands, InviteAndJoinShowTheSameSymbolsAndBothStoresHoldTheMember) {
  create_cluster(dir("a"), "Test home");
  Program invite = run({"--data", dir("a"), "invite", "--listen", "127.0.0.1:0", "--minutes", "2"});
  // The exact text shows that 2 minutes, being within the limits, is kept. It is printed after the
  // ticket, so the ticket can be cut out once it appears.
  ASSERT_TRUE(invite.wait_for("Waiting for the device (the ticket is valid for 2 min)...\n"))
      << invite.out << invite.err;
  const std::string ticket =
      line_after(invite.out, "On the new device run:\n\n  tavrin-node join ");
  ASSERT_TRUE(ticket.starts_with("TAVRIN:")) << invite.out;

  // A ticket whose secret is wrong is refused, and the inviter goes on waiting.
  auto decoded = membership::decode_join_ticket(ticket);
  ASSERT_TRUE(decoded);
  membership::Ticket forged = *decoded;
  // Flipping one bit is certain to change the secret, while the rest of the ticket stays valid.
  forged.one_time_secret[3] ^= 0x40;
  Program wrong = run({"--data", dir("wrong"), "join", membership::ticket_text(forged)});
  EXPECT_EQ(wrong.finish(), 1);
  EXPECT_EQ(wrong.err, "tavrin-node: joining: this is not the ticket's secret\n");
  // A wrong secret leaves the invitation open, so the invite process must still be alive for the
  // real device below.
  EXPECT_TRUE(invite.running());

  // The tab and the escape character must vanish from the terminal yet survive in the stored
  // record; both are checked further down.
  Program join = run({"--data", dir("b"), "join", ticket, "--name", "Lap\ttop\x1b"});
  ASSERT_TRUE(join.wait_for("Waiting for its owner to confirm...\n")) << join.out << join.err;
  const std::string symbols = line_after(join.out, "Check that the inviting device shows:  ");
  std::size_t gaps = 0;
  // Four symbols separated by three spaces make three gaps. Stepping by 3 keeps one gap from being
  // counted twice.
  for (auto at = symbols.find("   "); at != std::string::npos; at = symbols.find("   ", at + 3))
    ++gaps;
  EXPECT_EQ(gaps, 3u) << symbols;
  ASSERT_TRUE(invite.wait_for("Do the symbols match? [y/N] ")) << invite.out << invite.err;
  // Looks for the joiner's own symbol line in the inviter's output, which proves that both sides
  // derived the same symbols.
  EXPECT_NE(invite.out.find("\nLaptop (Linux) asks to join.\nIts screen shows:  " + symbols + "\n"),
            std::string::npos)
      << invite.out;
  // The blanks around the letter check that the answer is trimmed.
  invite.type(" y \n");
  EXPECT_EQ(join.finish(), 0) << join.err;
  EXPECT_TRUE(join.out.ends_with("Joined Test home.\n")) << join.out;
  EXPECT_EQ(invite.finish(), 0) << invite.err;
  EXPECT_TRUE(invite.out.ends_with("Laptop joined the cluster.\n")) << invite.out;

  auto joiner = network::load_or_create_node_key(fs::path(dir("b")) / "node.key");
  ASSERT_TRUE(joiner);
  // The stores are opened only after both processes have ended, so the test reads their final
  // state.
  auto a = device::open_state_store(dir("a"));
  auto b = device::open_state_store(dir("b"));
  ASSERT_TRUE(a && b);
  auto ma = device::read_membership(*a), mb = device::read_membership(*b);
  ASSERT_TRUE(ma && *ma && mb && *mb);
  EXPECT_EQ((*mb)->cluster_name, "Test home");
  EXPECT_EQ((*mb)->cluster_id, (*ma)->cluster_id);
  auto members = device::load_members(*a);
  ASSERT_TRUE(members);
  // The inviter and the new device; the wrong attempt must not have left a record.
  ASSERT_EQ(members->size(), 2u);
  bool found = false;
  for (const auto& m : *members) {
    if (m.id != joiner->id()) continue;
    found = true;
    EXPECT_EQ(m.device.name, "Lap\ttop\x1b");
    // The inviter's record and the joiner's store must hold the same token, as it was issued once
    // and sent.
    EXPECT_EQ(m.membership_token, (*mb)->token);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(device::load_members(*b)->size(), 2u);
}

// Covers the ways to be turned away, checking the exit code and the exact error text of each.
TEST_F(Commands, RefusalsEndBothCommandsWithTheirTexts) {
  Program lone = run({"--data", dir("lone"), "invite", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(lone.finish(), 1);
  EXPECT_EQ(lone.err,
            "tavrin-node: this device belongs to no cluster yet: run tavrin-node create first\n");

  create_cluster(dir("a"), "Home");
  // 0 minutes is raised to 1, as the waiting line confirms.
  Program invite = run({"--data", dir("a"), "invite", "--listen", "127.0.0.1:0", "--minutes", "0"});
  ASSERT_TRUE(invite.wait_for("(the ticket is valid for 1 min)...\n")) << invite.out << invite.err;
  const std::string ticket = line_after(invite.out, "  tavrin-node join ");

  // An expired ticket is refused before any network is used.
  auto expired = membership::decode_join_ticket(ticket);
  ASSERT_TRUE(expired);
  // Expiry set to the present moment is enough, because the limit itself already counts as expired
  // and the child reads the clock later.
  expired->expires_unix_ms = now_unix_ms();
  Program late = run({"--data", dir("late"), "join", membership::ticket_text(*expired)});
  EXPECT_EQ(late.finish(), 1);
  EXPECT_EQ(late.err, "tavrin-node: this ticket has expired: ask for a new one\n");
  Program garbled = run({"--data", dir("late"), "join", "TAVRIN"});
  EXPECT_EQ(garbled.finish(), 1);
  EXPECT_EQ(garbled.err, "tavrin-node: ticket: it does not start with TAVRIN:\n");

  Program join = run({"--data", dir("b"), "join", ticket, "--name", "Phone"});
  ASSERT_TRUE(invite.wait_for("Do the symbols match? [y/N] ")) << invite.out << invite.err;
  // The owner's no must reach both sides: the joiner gets the reason, and the invite ends because
  // the ticket is now void.
  invite.type("n\n");
  EXPECT_EQ(join.finish(), 1);
  EXPECT_EQ(join.err, "tavrin-node: joining: the owner did not confirm the symbols\n");
  EXPECT_EQ(invite.finish(), 1);
  EXPECT_EQ(invite.err, "tavrin-node: the ticket is void now: run tavrin-node invite again\n");
  auto b = device::open_state_store(dir("b"));
  ASSERT_TRUE(b);
  // The outer value says the read worked, the inner one that no membership exists: a refused join
  // stores none.
  EXPECT_FALSE(*device::read_membership(*b));
}

}  // namespace
}  // namespace tavrin::joining
