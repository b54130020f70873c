/*
 * Runs a whole model in one engine and decodes greedily, one token per step. The setup calls build
 * on each other: the engine handle, then the shard loaded in it, then a sampler and the prompt's
 * tokens. The loop feeds each sampled token back as the next input, and the first step that fails
 * ends the call with an error naming that step.
 */
#include "tavrin/test_support/greedy.hpp"

#include "tavrin/engine_host/operations.hpp"
#include "tavrin/engine_host/transport.hpp"

namespace tavrin::test_support {

Result<GreedyAnswer> greedy_answer(const std::string& engine_program,
                                   const std::filesystem::path& model, std::uint32_t layers,
                                   std::string_view prompt, std::uint32_t count,
                                   std::int32_t threads) {
  using namespace engine_host;
  auto failed = [](std::string_view step, const auto& e) {
    return fail(std::string(step) + ": " + e.display());
  };
  auto h = start_engine(engine_program, 4 << 20);
  if (!h) return failed("start the engine", h.error());
  LoadOptions o;
  o.path = model.string();
  // One past the layer count takes in the output head: 4 layers give a layer_end of 5.
  o.layer_end = static_cast<std::int32_t>(layers) + 1;
  o.max_tokens = 256;
  auto shard = load_shard(*h, o);
  if (!shard) return failed("load the model", shard.error());
  if (threads > 0)
    if (auto set = set_threads(*h, shard->id, threads); !set)
      return failed("set the threads", set.error());
  auto sampler = new_sampler(*h, {});
  if (!sampler) return failed("make a sampler", sampler.error());
  auto step = tokenize(*h, shard->id, std::string(prompt), true);
  if (!step) return failed("tokenize", step.error());
  GreedyAnswer g;
  g.prompt_tokens = static_cast<std::uint32_t>(step->size());
  std::vector<std::int32_t> input = *step;
  // Counts the tokens already fed. A prompt of 5 tokens runs at position 0, the next tokens at 5,
  // 6 and so on.
  std::int32_t pos = 0;
  bool ended = false;
  while (g.tokens.size() < count) {
    auto out =
        run(*h, *shard,
            {.input = std::span<const std::int32_t>(input), .request_id = 1, .position = pos});
    if (!out) return failed("run", out.error());
    pos += static_cast<std::int32_t>(input.size());
    auto t = sample_logits(*h, *sampler, out->width, {out->data, out->bytes});
    if (!t) return failed("sample", t.error());
    g.tokens.push_back(*t);
    // With a count of 8 and a third token that ends generation, generated stays 3 while tokens
    // grows to 8. The ending token's own piece is still appended.
    if (!ended) {
      auto piece = token_piece(*h, shard->id, *t);
      if (!piece) return failed("read a piece", piece.error());
      g.text.append(piece->bytes.begin(), piece->bytes.end());
      ++g.generated;
      ended = piece->end_of_generation;
    }
    input = {*t};
  }
  return g;
}

}  // namespace tavrin::test_support
