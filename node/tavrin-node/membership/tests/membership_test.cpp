/*
 * Tests tokens, tickets, invitations and verification symbols together, with fresh random keys, so
 * the expectations rest on relations between values and on exact refusal texts. Times are passed
 * in as plain numbers, which lets expiry be tested to the millisecond without waiting. Many cases
 * break two rules at once or change one field of a good value, because which refusal wins is part
 * of what is checked.
 */
#include <sodium.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tavrin/common/base32.hpp"
#include "tavrin/membership/invitation.hpp"
#include "tavrin/membership/ticket.hpp"
#include "tavrin/membership/token.hpp"

namespace tavrin::membership {
namespace {

// Only the public half is returned; the tests never sign as a node, so the secret half is dropped.
NodeId node_key() {
  NodeId pk;
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_keypair(pk.bytes.data(), sk.data());
  return pk;
}

using R = MemberRight;

TEST(Token, VerifiesForItsNodeAndClusterOnly) {
  const ClusterKey key = ClusterKey::generate();
  const ClusterKey other = ClusterKey::generate();
  const NodeId a = node_key(), b = node_key();
  // The rights are given out of order and with a repeat, to show below that verification returns
  // each once, in its own order.
  auto token = issue_membership_token(key, a, {R::Admin, R::Node, R::Node}, 1'000'000);
  ASSERT_TRUE(token) << token.error().message;

  auto m = verify_membership_token(key.id(), a, *token, {});
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->node, a);
  EXPECT_EQ(m->rights, (std::vector<R>{R::Node, R::Admin}));
  ASSERT_EQ(m->revocation_ids.size(), 1u);

  // The signature is good here, so the refusal comes from comparing the node id inside the token.
  EXPECT_EQ(verify_membership_token(key.id(), b, *token, {}).error().message,
            "membership token: issued to another device or cluster");
  // With another cluster's key the signature check fails first, so the comparison of ids is never
  // reached.
  EXPECT_EQ(verify_membership_token(other.id(), a, *token, {}).error().message,
            "membership token: invalid signature");

  // A token signed by another cluster for this cluster's id fails at the signature too.
  const Bytes forged = *issue_membership_token(other, a, {R::Admin}, 0);
  Bytes relabelled = forged;
  // The cluster id starts at byte 1, right after the version. Replacing it makes the token name
  // this cluster, but the signature was made by the other key over other bytes.
  std::copy(key.id().bytes.begin(), key.id().bytes.end(), relabelled.begin() + 1);
  EXPECT_FALSE(verify_membership_token(key.id(), a, relabelled, {}));

  // Any flipped byte and any truncation is refused.
  for (std::size_t i = 0; i < token->size(); i += 7) {
    Bytes t = *token;
    t[i] ^= 1;
    EXPECT_FALSE(verify_membership_token(key.id(), a, t, {})) << i;
    EXPECT_FALSE(verify_membership_token(key.id(), a, std::span(*token).first(i), {})) << i;
  }
}

TEST(Token, RevokedBeforeAnythingElse) {
  const ClusterKey key = ClusterKey::generate();
  const NodeId a = node_key(), b = node_key();
  const Bytes token = *issue_membership_token(key, a, {R::Node, R::User}, 5);
  const auto m = *verify_membership_token(key.id(), a, token, {});
  // The list holds revocation ids as hex text, the same form that verification looks up.
  const RevokedList revoked{to_hex(m.revocation_ids[0])};
  EXPECT_EQ(verify_membership_token(key.id(), a, token, revoked).error().message,
            "membership token: revoked");
  // Node b would be refused anyway, but the answer must be the revocation, which is checked before
  // the node.
  EXPECT_EQ(verify_membership_token(key.id(), b, token, revoked).error().message,
            "membership token: revoked");
  // Another token of the same node has its own revocation id.
  const Bytes again = *issue_membership_token(key, a, {R::Node, R::User}, 6);
  EXPECT_TRUE(verify_membership_token(key.id(), a, again, revoked));
  // No rights at all verify to an empty list.
  EXPECT_TRUE(verify_membership_token(key.id(), a, *issue_membership_token(key, a, {}, 0), {})
                  ->rights.empty());
}

TEST(Token, KeyFormsAndSecret) {
  const ClusterKey key = ClusterKey::generate();
  SecretKey secret = cluster_key_secret_bytes(key);
  // The seed alone must restore the pair, so the rebuilt key has the same id.
  const ClusterKey again = ClusterKey::from_secret(secret.bytes);
  EXPECT_EQ(again.id(), key.id());
  EXPECT_EQ(key.debug_text().find(to_hex(secret.bytes)), std::string::npos);

  std::array<std::uint8_t, 32> zero{};
  zero[31] = 0x0a;
  // Leading zero bytes must keep both digits: 31 zero bytes give 62 zeros, and the last byte gives
  // 0a.
  EXPECT_EQ(key_to_text(zero), std::string(62, '0') + "0a");
  EXPECT_EQ(parse_cluster_id(Bytes(31)).error().message, "cluster id: not 32 bytes");
  // All bits set encodes a coordinate above the field prime 2^255 - 19, so this has the right size
  // but is no valid key.
  Bytes not_a_point(32, 0xff);
  EXPECT_TRUE(parse_cluster_id(not_a_point).error().message.starts_with("cluster id: "));
  EXPECT_TRUE(parse_cluster_id(key.id().bytes));

  const std::string sealed =
      serialize_sealed_cluster_key({1, key.id().text(), 600000, "c2FsdA==", "bm9uY2U=", "eA=="});
  EXPECT_TRUE(sealed.starts_with("{\n  \"v\": 1,\n  \"cluster\": \""));
  // Sorted keys would put cluster first and still keep rounds before salt, so the start of the
  // text checked above is what pins the insertion order.
  EXPECT_LT(sealed.find("\"rounds\""), sealed.find("\"salt\""));
}

TEST(Token, TicketAddresses) {
  auto ok = parse_ticket_addresses({"192.168.1.20:7700", "[fe80::1]:7700"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(socket_addr_text((*ok)[0]), "192.168.1.20:7700");
  EXPECT_EQ(socket_addr_text((*ok)[1]), "[fe80::1]:7700");
  EXPECT_TRUE(parse_ticket_addresses({})->empty());
  // In order: no port, IPv6 without brackets, brackets without a port, a port above 65535, a host
  // name, and an empty port. Each follows a good address, which must not rescue the list.
  for (const char* bad :
       {"192.168.1.20", "fe80::1:7700", "[fe80::1]", "1.2.3.4:70000", "host:80", "1.2.3.4:"}) {
    auto r = parse_ticket_addresses({"10.0.0.1:1", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("ticket address: ")) << bad;
  }
}

// Each call makes new keys, so two samples never stand for the same ticket. The lifetime of 300
// seconds puts the expiry at now + 300000, which is 1300000 by default. The relay address carries
// a token so that the debug text can be searched for it.
Ticket sample_ticket(std::int64_t now = 1'000'000) {
  return *new_ticket(ClusterKey::generate().id(), node_key(),
                     *parse_ticket_addresses({"127.0.0.1:7700", "[::1]:9"}),
                     {"https://relay.example/?token=s3cret"}, std::chrono::seconds(300), now);
}

TEST(Ticket, LifetimeIsClamped) {
  using namespace std::chrono;
  // Without a limit argument the lifetime is capped at ten minutes, and fractions of a millisecond
  // are dropped: 1500 ms plus 999999 ns adds 1500.
  const std::pair<nanoseconds, std::int64_t> cases[] = {
      {seconds(600), 600'000},
      {seconds(600) + nanoseconds(1), 600'000},
      {minutes(20), 600'000},
      {nanoseconds(0), 0},
      {milliseconds(1500) + nanoseconds(999'999), 1500},
  };
  for (const auto& [lifetime, added] : cases) {
    auto t = new_ticket(ClusterKey::generate().id(), node_key(), {}, {}, lifetime, 77);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->expires_unix_ms, 77 + added);
  }
  auto far =
      new_ticket(ClusterKey::generate().id(), node_key(), {}, {}, seconds(1), INT64_MAX - 10);
  // Adding 1000 ms to a time 10 below the maximum would overflow, so the expiry stops at the
  // maximum.
  EXPECT_EQ(far->expires_unix_ms, INT64_MAX);
  // A code for many devices may last up to 30 days.
  for (const auto& [lifetime, added] :
       {std::pair<nanoseconds, std::int64_t>{hours(2), 7'200'000}, {hours(1000), 2'592'000'000}}) {
    // The larger limit replaces the ten minutes: two hours pass unchanged, while 1000 hours are
    // cut to 720, which is 2592000000 ms.
    auto code =
        new_ticket(ClusterKey::generate().id(), node_key(), {}, {}, lifetime, 77, kMaxCodeLifetime);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->expires_unix_ms, 77 + added);
  }
}

TEST(Ticket, TextRoundTripsLeniently) {
  const Ticket t = sample_ticket();
  const std::string text = ticket_text(t);
  ASSERT_TRUE(text.starts_with("TAVRIN:"));
  // Position 7 is the first one after the prefix; from there on only base32 symbols may appear,
  // without padding.
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 7), std::string::npos);
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The second form is lower case throughout, prefix included, with white space at both ends.
  for (const std::string& form : {text, " \n" + lower + "\t\r\n"}) {
    auto back = decode_join_ticket(form);
    ASSERT_TRUE(back) << back.error().message;
    // Comparing the encoded texts covers every field that is encoded, without a comparison for
    // each.
    EXPECT_EQ(ticket_text(*back), text);
    EXPECT_EQ(back->one_time_secret, t.one_time_secret);
  }
  const std::string debug = t.debug_text();
  EXPECT_EQ(debug.find(to_hex(t.one_time_secret)), std::string::npos);
  EXPECT_EQ(debug.find("s3cret"), std::string::npos);
  EXPECT_TRUE(debug.ends_with(", .. }"));
}

TEST(Ticket, RefusalTexts) {
  const v1::ClusterTicket good = ticket_to_message(sample_ticket());
  auto text_of = [](const v1::ClusterTicket& m) {
    return "TAVRIN:" + to_base32(m.encode_to_bytes());
  };
  // Every case starts from its own copy of the good message, so a refusal can only come from the
  // one change.
  auto with = [&](auto change) {
    v1::ClusterTicket m = good;
    change(m);
    return text_of(m);
  };
  // A bare prefix carries zero bytes, which decode as an empty message, so the first thing found
  // missing is the cluster.
  const std::pair<std::string, std::string> cases[] = {
      {"TAVRI", "ticket: it does not start with TAVRIN:"},
      {"TAVRIX:AAAA", "ticket: it does not start with TAVRIN:"},
      {"TAVRIN:", "ticket: no cluster"},
      {with([](auto& m) { m.inviter = std::nullopt; }), "ticket: no inviter"},
      {with([](auto& m) { m.one_time_secret.resize(15); }), "ticket: the secret is not 16 bytes"},
      {with([](auto& m) { m.inviter->ed25519_public_key.resize(31); }), "node id: not 32 bytes"},
      {with([](auto& m) { m.cluster->ed25519_public_key.resize(33); }), "cluster id: not 32 bytes"},
  };
  for (const auto& [text, error] : cases)
    EXPECT_EQ(decode_join_ticket(text).error().message, error) << text;

  const std::string prefixed[] = {
      text_of(good) + "=",
      text_of(good).insert(10, "1"),
      text_of(good).insert(10, " "),
      with([](auto& m) { m.direct_addresses = {"127.0.0.1"}; }),
      "TAVRIN:AAAA",
  };
  // Each entry belongs to the text at the same index above. Only the start is compared, and the
  // address without a port is the one that fails past the ticket's own checks.
  const char* steps[] = {"ticket: ", "ticket: ", "ticket: ", "ticket address: ", "ticket: "};
  for (std::size_t i = 0; i < std::size(prefixed); ++i) {
    auto r = decode_join_ticket(prefixed[i]);
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(r.error().message.starts_with(steps[i])) << r.error().message;
  }
  // An expired ticket still reads.
  EXPECT_TRUE(decode_join_ticket(with([](auto& m) { m.expires_unix_ms = 1; })));
}

// The reader's exact one-line refusals, step by step, and what it lets through.
TEST(Ticket, ReaderStepsAndTheirLines) {
  const Ticket sample = sample_ticket();
  const v1::ClusterTicket good = ticket_to_message(sample);
  auto text_of_bytes = [](const Bytes& b) { return "TAVRIN:" + to_base32(b); };
  auto with = [&](auto change) {
    v1::ClusterTicket m = good;
    change(m);
    return text_of_bytes(m.encode_to_bytes());
  };
  const std::string text = encode_join_ticket(sample);
  const std::string base = text.substr(7);
  // 32 bytes that are no point of the curve.
  const Bytes not_a_point(32, 0xff);
  // The cases below rely on these bytes being refused as a key, so that is settled first.
  ASSERT_FALSE(check_ed25519_public_key(not_a_point));
  // Positions count from 0 after the prefix. Eight symbols carry five bytes, so a remainder of 1,
  // 3 or 6 symbols is impossible, and the last symbol is named: nine symbols fail at 8. For MZ the
  // ten bits are 01100110 01; one byte is taken and the 01 left over is not zero, so the error is
  // at 1. In MZXR the four bits left over are 0001, which gives 3.
  const std::pair<std::string, std::string> cases[] = {
      // white space and "=" inside are symbols out of the alphabet, at their position after the
      // prefix
      {"TAVRIN:" + base.substr(0, 5) + " " + base.substr(5), "ticket: invalid symbol at 5"},
      {"  TAVRIN:" + base.substr(0, 3) + "\n" + base.substr(3) + "\n",
       "ticket: invalid symbol at 3"},
      {"TAVRIN:MY======", "ticket: invalid symbol at 2"},
      {"TAVRIN:MZXW6YTBM", "ticket: invalid length at 8"},
      {"TAVRIN:MZX", "ticket: invalid length at 2"},
      {"TAVRIN:MZXW6Y", "ticket: invalid length at 5"},
      {"TAVRIN:MZ", "ticket: non-zero trailing bits at 1"},
      {"TAVRIN:MZXR", "ticket: non-zero trailing bits at 3"},
      {"TAVRIN", "ticket: it does not start with TAVRIN:"},
      {"\u00A0TAVRIN", "ticket: it does not start with TAVRIN:"},
      {with([](auto& m) { m.cluster = std::nullopt, m.inviter = std::nullopt; }),
       "ticket: no cluster"},
      {with([](auto& m) { m.one_time_secret.resize(17); }), "ticket: the secret is not 16 bytes"},
      {with([&](auto& m) { m.cluster->ed25519_public_key = not_a_point; }),
       "cluster id: not a valid Ed25519 public key"},
      {with([&](auto& m) { m.inviter->ed25519_public_key = not_a_point; }),
       "node id: not a valid Ed25519 public key"},
      {with([](auto& m) { m.direct_addresses.push_back("example.org:7700"); }),
       "ticket address: invalid socket address syntax"},
  };
  for (const auto& [bad, error] : cases) {
    auto r = decode_join_ticket(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, error) << bad;
  }
  // A field cut short is the protobuf reader's account.
  Bytes cut = good.encode_to_bytes();
  // The last field now announces more bytes than remain, while the base32 around it is still well
  // formed.
  cut.resize(cut.size() - 3);
  auto broken = decode_join_ticket(text_of_bytes(cut));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("ticket: failed to decode Protobuf message: "))
      << broken.error().message;

  // Any Unicode white space around the text is trimmed; a field of an unknown tag is skipped.
  Bytes extra = good.encode_to_bytes();
  // A tag is the field number times 8 plus the wire type: 0x78 is 15 * 8 + 0, and the bytes 0x82
  // 0x01 are the varint 130, or 16 * 8 + 2, followed by the length 2.
  for (std::uint8_t b :
       std::initializer_list<std::uint8_t>{0x78, 0x01, 0x82, 0x01, 0x02, 0x68, 0x69})
    extra.push_back(b);  // 15: varint 1, 16: "hi"
  for (const std::string& form : {"\u3000\u00A0" + text + "\u2028\u0085 ", text_of_bytes(extra)}) {
    auto back = decode_join_ticket(form);
    ASSERT_TRUE(back) << back.error().message;
    // Equal text also shows that the unknown fields are not carried into the ticket and written
    // out again.
    EXPECT_EQ(encode_join_ticket(*back), text);
  }

  // No addresses, no relays and an expiry of 0 leave the lists empty and the expiry 0.
  auto bare = decode_join_ticket(with(
      [](auto& m) { m.direct_addresses.clear(), m.relay_urls.clear(), m.expires_unix_ms = 0; }));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_TRUE(bare->direct_addrs.empty());
  EXPECT_TRUE(bare->relay_urls.empty());
  EXPECT_EQ(bare->expires_unix_ms, 0);
  EXPECT_EQ(bare->cluster, sample.cluster);
  EXPECT_EQ(bare->inviter, sample.inviter);
}

TEST(Invitation, CountersAndRefusalOrder) {
  const Ticket t = sample_ticket(1000);
  const std::int64_t expiry = t.expires_unix_ms;
  const NodeId joiner = node_key();
  const JoinProof right = join_proof(t.one_time_secret, joiner);
  // One byte short of the right proof, so a comparison that stopped at the shorter length would
  // wrongly accept it.
  const Bytes wrong(right.begin(), right.end() - 1);

  {  // two wrong, then right: accepted; then a second right proof finds no use left
    Invitation inv(t, std::chrono::seconds(120), 1);
    // An empty optional means accepted; otherwise the result is the refusal. Two wrong attempts
    // stay below the limit of three.
    EXPECT_EQ(inv.verify_join_proof(joiner, wrong, 1000), kRefusedWrongSecret);
    Bytes long_proof(right.begin(), right.end());
    long_proof.push_back(0);
    EXPECT_EQ(inv.verify_join_proof(joiner, long_proof, 1000), kRefusedWrongSecret);
    // The expiry here is 301000, and 300999 is the last millisecond at which a proof is accepted.
    EXPECT_EQ(inv.verify_join_proof(joiner, right, expiry - 1), std::nullopt);
    EXPECT_FALSE(inv.is_open(1000));
    // The time is past the expiry too, but an invitation whose use is taken answers with that
    // first.
    EXPECT_EQ(inv.verify_join_proof(joiner, right, expiry + 5), kRefusedInUse);
  }
  {  // three wrong void it, even after expiry
    Invitation inv(t, std::chrono::seconds(120), 1);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(inv.verify_join_proof(joiner, Bytes(32), 1000), kRefusedWrongSecret);
    EXPECT_FALSE(inv.is_open(1000));
    // Once voided, even the right proof is refused, and the next line shows that this answer also
    // comes before the expired one.
    EXPECT_EQ(inv.verify_join_proof(joiner, right, 1000), kRefusedVoided);
    EXPECT_EQ(inv.verify_join_proof(joiner, right, expiry + 1), kRefusedVoided);
    const std::string debug = inv.debug_text();
    EXPECT_EQ(debug, "Invitation { ticket: " + t.debug_text() +
                         ", state: Mutex { data: InvitationState { uses_left: 1, "
                         "wrong_attempts: 3 } }, wait: 120000ms }");
    EXPECT_EQ(debug.find(to_hex(t.one_time_secret)), std::string::npos);
  }
  {  // expiry is exclusive and does not count as a wrong attempt; another joiner's proof is wrong
    Invitation inv(t, std::chrono::seconds(120), 1);
    // The proof is right and the time is exactly the expiry, so this fixes the boundary: expired
    // at that millisecond, still open one before it.
    EXPECT_EQ(inv.verify_join_proof(joiner, right, expiry), kRefusedExpired);
    EXPECT_EQ(inv.state().wrong_attempts, 0);
    EXPECT_TRUE(inv.is_open(expiry - 1));
    EXPECT_FALSE(inv.is_open(expiry));
    // The proof is bound to the joiner's node id, so the same bytes shown by another node count as
    // wrong.
    EXPECT_EQ(inv.verify_join_proof(node_key(), right, 1000), kRefusedWrongSecret);
  }
}

TEST(Invitation, OneUseGoesToOneOfManyRacers) {
  const Ticket t = sample_ticket(0);
  // Built with the defaults: a wait of 120 seconds and, as the race below shows, a single use.
  auto inv = new_invitation_state(t);
  EXPECT_EQ(inv->wait(), std::chrono::seconds(120));
  const NodeId joiner = node_key();
  const JoinProof right = join_proof(t.one_time_secret, joiner);
  std::atomic<int> accepted = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // An empty result is an acceptance, hence the negation. The counter is atomic because eight
      // threads may raise it at once.
      if (!inv->verify_join_proof(joiner, right, 1)) ++accepted;
    });
  // All threads must have finished before the counter is judged.
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted, 1);
}

TEST(Symbols, IndexesNamesAndLine) {
  auto names = [](const std::array<v1::SasSymbol, 4>& s) {
    return std::vector<std::string>{s[0].name, s[1].name, s[2].name, s[3].name};
  };
  // The 24 bits are cut into four groups of six, high bits first: 0xFC 0x10 0x41 is 111111 000001
  // 000001 000001, giving the indexes 63, 1, 1, 1.
  EXPECT_EQ(names(symbols_of_hash_prefix(0xFC, 0x10, 0x41)),
            (std::vector<std::string>{"Pin", "Cat", "Cat", "Cat"}));
  EXPECT_EQ(names(symbols_of_hash_prefix(0, 0, 0)),
            (std::vector<std::string>{"Dog", "Dog", "Dog", "Dog"}));
  // 36 and 41: 0x92 0x9A 0x40 -> 100100 101001 101001 000000
  const auto s = symbols_of_hash_prefix(0x92, 0x9A, 0x40);
  EXPECT_EQ(names(s), (std::vector<std::string>{"Thumbs up", "Light bulb", "Light bulb", "Dog"}));
  EXPECT_EQ(symbols_line(s), "👍 Thumbs up   💡 Light bulb   💡 Light bulb   🐶 Dog");

  const Ticket t = sample_ticket();
  // The keys are random, so no fixed names can be expected; the check is that the same inputs give
  // the same four symbols again.
  const NodeId a = node_key(), b = node_key();
  EXPECT_EQ(names(short_auth_symbols(a, b, t.one_time_secret)),
            names(short_auth_symbols(a, b, t.one_time_secret)));
}

}  // namespace
}  // namespace tavrin::membership
