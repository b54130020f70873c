// The rules of the anchor's routes that need no running cluster: device names, the secret's
// comparison, the model record the model route keeps, and the lines of a question's stream.
#include <gtest/gtest.h>

#include <sodium.h>

#include "tavrin/common/encoding.hpp"
#include "tavrin/models/catalog.hpp"
#include "tavrin/service/anchor/routes.hpp"

using namespace tavrin;
using namespace tavrin::service::anchor;

// Checks the functions behind the anchor's routes by calling them directly, with no server. Two of
// them judge text from a caller: parse_node_id_hex for a device's name and secret_matches for the
// secret. checked_model turns a requested model into the record to keep or a refusal, partly by
// way of the built-in catalogue, and ask_line turns one step of an answer into a line of JSON, or
// into nothing.
TEST(AnchorRoutes, ADeviceIsNamedByItsKeyInHex) {
  // libsodium must be initialised before it makes keys; it returns 0 the first time, 1 when that
  // was already done and -1 on failure.
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  const std::string hex = to_hex(pk);
  std::string upper = hex;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  ASSERT_TRUE(parse_node_id_hex(hex));
  EXPECT_EQ(parse_node_id_hex(hex)->bytes, pk);
  EXPECT_EQ(parse_node_id_hex(upper), parse_node_id_hex(hex));
  // In order: 62 digits, 66 digits, 64 letters that are not hexadecimal, 64 zeros, and 63 digits
  // with a blank. The zeros are well-formed hexadecimal and still refused, so a name must pass
  // more than a check of its digits.
  for (const std::string& bad : {hex.substr(2), hex + "00", std::string(64, 'g'),
                                 std::string(64, '0'), hex.substr(0, 63) + " "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_node_id_hex(bad));
  }
}

TEST(AnchorRoutes, TheSecretMatchesOnlyWhole) {
  const std::string secret(64, 'a');
  EXPECT_TRUE(secret_matches(secret, secret));
  // One character too many, one too few, none, and then the right length with a difference at the
  // first or the last place, so neither a shared beginning nor a shared end is enough.
  for (const std::string& other : {secret + "a", secret.substr(1), std::string(),
                                   "b" + secret.substr(1), secret.substr(0, 63) + "b"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(secret_matches(other, secret));
  }
}

TEST(AnchorRoutes, TheModelRecordThatTheRouteKeeps) {
  struct Case {
    AnchorModel body;
    std::optional<AnchorModel> kept;  // none: refused with `refusal`
    std::string refusal;
  };
  // The hash sent in the first row is not kept. In the second row the blanks around the name go,
  // and the Q8_0 after the '@' wins over the Q4_0 given in its own field.
  for (const Case& c : std::vector<Case>{
           // A hub file: a GGUF file (any case) of an owner/name repository.
           {{"m", "", "owner/name", "Model.GGUF", std::string("h")},
            AnchorModel{"m", "", "owner/name", "Model.GGUF", {}},
            ""},
           {{" m@Q8_0 ", "Q4_0", "o/n", "f.gguf", {}},
            AnchorModel{"m", "Q8_0", "o/n", "f.gguf", {}},
            ""},
           {{"m", "", "owner", "f.gguf", {}}, std::nullopt, std::string(kRepoAndFile)},
           {{"m", "", "o/n", "f.bin", {}}, std::nullopt, std::string(kRepoAndFile)},
           {{"m", "", "o/n", "../f.gguf", {}}, std::nullopt, std::string(kRepoAndFile)},
           // Only owner/name of letters, digits, '.', '_' and '-' goes into a hub address.
           {{"m", "", "../n", "f.gguf", {}}, std::nullopt, std::string(kRepoAndFile)},
           {{"m", "", "o/n/x", "f.gguf", {}}, std::nullopt, std::string(kRepoAndFile)},
           {{"m", "", "o/n?x=1", "f.gguf", {}}, std::nullopt, std::string(kRepoAndFile)},
           {{"m", "", "/n", "f.gguf", {}}, std::nullopt, std::string(kRepoAndFile)},
           {{"m", "", "o/", "f.gguf", {}}, std::nullopt, std::string(kRepoAndFile)},
       }) {
    SCOPED_TRACE(c.body.repo + " " + c.body.file);
    auto kept = checked_model(c.body);
    if (c.kept) {
      // Stops here on a refusal, since the next line reads the value.
      ASSERT_TRUE(kept) << kept.error();
      EXPECT_EQ(*kept, *c.kept);
    } else {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error(), c.refusal);
    }
  }
  // A catalogue model is looked up with Q4_K_M when it names no quantization, and keeps the one
  // it was given, none included.
  const std::string name(models::builtin_catalog().front().name);
  EXPECT_EQ(checked_model(AnchorModel{name, "", "", "", std::string("h")}),
            (AnchorModel{name, "", "", "", {}}));
  // The '@' rule holds for catalogue models too: Q8_0 from the name replaces Q2_K.
  EXPECT_EQ(checked_model(AnchorModel{name + "@Q8_0", "Q2_K", "", "", {}}),
            (AnchorModel{name, "Q8_0", "", "", {}}));
  auto unknown = checked_model(AnchorModel{"no such model anywhere", "", "", "", {}});
  ASSERT_FALSE(unknown);
  // The expected text is asked of the catalogue itself, so its refusal must be passed on
  // unchanged.
  EXPECT_EQ(unknown.error(),
            models::find_catalog_model("no such model anywhere", "Q4_K_M").error());
  // A known name does not help when the quantization is not known.
  EXPECT_FALSE(checked_model(AnchorModel{name, "NOT_A_QUANT", "", "", {}}));
}

TEST(AnchorRoutes, EveryStepOfAnAnswerIsOneLine) {
  using Item = api::Answer<v1::AskResponse>;
  v1::AskResponse piece;
  piece.set_piece("Hi \"there\"");
  v1::AskResponse queued;
  queued.set_queued({.ahead = 2});
  v1::AskResponse proof;
  // A reference into the response, so the fields set through it below are part of `proof` itself.
  auto& p = proof.set_proof();
  p.ring = 1;
  p.plan_version = 7;
  p.frames_checked = true;
  p.head_layers = 3;
  v1::ProofStage named;
  // 32 bytes of 0xab, which the line shows as 64 hexadecimal digits; the second stage has no node
  // and shows an empty device.
  named.node.emplace().ed25519_public_key = Bytes(32, 0xab);
  named.layer_begin = 0;
  named.layer_end = 12;
  v1::ProofStage unnamed;
  unnamed.layer_begin = 12;
  unnamed.layer_end = 24;
  p.stages = {named, unnamed};
  v1::AskResponse done;
  auto& d = done.set_done();
  d.prompt_tokens = 5;
  d.generated_tokens = 9;
  // 12.5 and 0.25 are exact in binary, so they print without rounding digits.
  d.ttft_ms = 12.5f;
  d.tpot_ms = 0.25f;
  // These two counts are set to show that they stay out of the line expected below.
  d.paths = 3;
  d.agreed = 2;

  EXPECT_EQ(ask_line(Item(piece)), "{\"piece\":\"Hi \\\"there\\\"\"}\n");
  EXPECT_EQ(ask_line(Item(queued)), "{\"queued\":{\"ahead\":2}}\n");
  // The keys stand in alphabetical order inside each object, not in the order in which the fields
  // were set. The layer bounds appear as given, so one stage's "last" of 12 is the next one's
  // "first".
  EXPECT_EQ(ask_line(Item(proof)),
            "{\"proof\":{\"framesChecked\":true,\"headLayers\":3,\"planVersion\":7,\"ring\":1,"
            "\"stages\":[{\"device\":\"" +
                to_hex(Bytes(32, 0xab)) +
                "\",\"first\":0,\"last\":12},{\"device\":\"\",\"first\":12,\"last\":24}]}}\n");
  EXPECT_EQ(
      ask_line(Item(done)),
      "{\"done\":{\"generatedTokens\":9,\"promptTokens\":5,\"tpotMs\":0.25,\"ttftMs\":12.5}}\n");
  // An error becomes a line of the same stream, so the reader learns of it where a step would have
  // come.
  EXPECT_EQ(ask_line(Item(std::unexpected(api::ApiError{"no model runs"}))),
            "{\"error\":\"no model runs\"}\n");
  // A response with no step set gives no line at all, rather than an empty object.
  EXPECT_EQ(ask_line(Item(v1::AskResponse{})), std::nullopt);
}
