#pragma once
// Speculative decoding on the head: a step carries, after its last token, a few guessed tokens (a
// draft); the output head returns logits for every position and the head keeps the longest part of
// the draft that the model confirms, plus one token of its own. Here are the head's own sampler
// (seeded, so an answer can be repeated), the checks of a draft (greedy and sampled), the two ways
// of guessing one (from what was said before, or with a small draft model in the ring's engine)
// and the statistics that decide step by step how long a draft is worth making. Apart from the
// draft model everything is computation on the caller's values; the caller holds the locks.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "tavrin/common/error.hpp"
#include "tavrin/engine_host/operations.hpp"
#include "tavrin/ring/context.hpp"
#include "tavrin/ring/task.hpp"

namespace tavrin::ring {

using SamplingSettings = engine_host::SamplerSettings;

inline constexpr std::string_view kNoDraftLogits = "the draft model gave no logits";
// The request's random state starts at the seed XOR this (and every draw adds it).
inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

// A token with its logit, then its probability.
struct Candidate {
  std::int32_t token = 0;
  double value = 0;
  bool operator==(const Candidate&) const = default;
};

// One SplitMix64 draw, advancing the state: a value in [0, 1] (1 itself when the mixed value lies
// within 2^10 of 2^64).
double next_draw(std::uint64_t& state);

// The candidates that survive top_k, the nucleus cut and the minimum-probability cut, largest logit
// first (equal logits by ascending token id), with probabilities at the temperature summing to 1.
std::vector<Candidate> token_distribution(std::span<const float> row,
                                          const SamplingSettings& settings);

// Checks the draft against the step's rows (row i follows step token i, so it checks draft token i)
// by sampling: the accepted draft tokens and one token more, or only the accepted ones when the
// rows run out first. Every row holds at least one value.
std::vector<std::int32_t> sample_speculative(const std::vector<std::vector<float>>& rows,
                                             std::span<const std::int32_t> draft,
                                             const SamplingSettings& settings,
                                             std::uint64_t& random);

// The greedy check: the draft's prefix that matches the model's own tokens, then the model's token
// at the first mismatch (or after the whole draft).
std::vector<std::int32_t> accepted_prefix(std::span<const std::int32_t> verified,
                                          std::span<const std::int32_t> draft);

// At most n tokens that followed the latest earlier occurrence of the context's last 3, 2 or 1
// tokens.
std::vector<std::int32_t> lookup_draft(std::span<const std::int32_t> context, std::size_t n);

// What the head has learnt of its drafts, across all its requests. The base is the quickest of the
// latest steps without a draft; the cost of a guessed token the middle of the latest drafted
// steps' costs per guessed token.
struct SpeculationStats {
  std::optional<double> base_seconds;  // time of a step without a draft
  double accepted = 0;                 // decayed sum of accepted draft tokens
  double missed = 0;                   // decayed count of drafted steps with a rejected token
  double extra_seconds = 0;            // time that one drafted token adds
  std::uint64_t base_samples = 0;      // steps measured for base_seconds
  std::uint64_t extra_samples = 0;     // drafted steps measured for extra_seconds
  std::uint64_t steps = 0;             // draft lengths chosen so far
  std::vector<double> recent_bases;    // the latest steps' times without a draft, oldest first
  std::vector<double>
      recent_extras;  // the latest drafted steps' costs per guessed token, oldest first
};

// A request's first steps after its prompt take up to several times as long as the rest (falling
// step by step) whether or not they carry a draft: the statistics do not measure that many of them.
inline constexpr std::uint32_t kUnsettledSteps = 3;

// The statistics behind the head's lock "speculation", held only for one of the two calls below.
struct SharedSpeculation {
  std::mutex lock;
  SpeculationStats stats;
};

// Records one answered step of `drafted` guessed tokens, `accepted` of them kept, in `seconds`, of
// which the head spent `guess_seconds` guessing (with its draft model).
void update_speculation_stats(SpeculationStats& stats, std::uint32_t drafted,
                              std::uint32_t accepted, double seconds, double guess_seconds = 0);
// The draft length with the best expected tokens per second, or 0 when drafting is not worth 5 %
// (and 0 until three steps without a draft were measured; 1 while no drafted step has been).
std::uint32_t best_draft_length(const SpeculationStats& stats, std::uint32_t maximum);
// The next step's draft length: best_draft_length, counted, and 0 on every 32nd choice, to measure
// the base again; 1 on the other choices whose count is a multiple of 8 when drafts that were not
// mostly wrong look too dear.
std::uint32_t choose_draft_length(SpeculationStats& stats, std::uint32_t maximum);

// At most n tokens guessed greedily by the ring's draft model, which keeps its cache of the request
// between calls: `said` is the list of tokens that cache holds (owned by the request, updated
// here), `context` the conversation so far. Fails with kNoDraftLogits when the model returns no
// row. Feeds the draft model what it has not seen of the conversation (cutting back what it holds
// beyond the part they share), without guessing, so that its next guess runs on the new tokens
// alone; it runs while the ring works on a step. Nothing when the conversation adds nothing new.
// On failure `said` keeps what it held before the failing call.
[[nodiscard]] Task<Result<void>> catch_up_draft_model(RingContextPtr context, std::uint64_t request,
                                                      std::vector<std::int32_t>& said,
                                                      std::span<const std::int32_t> conversation);
[[nodiscard]] Task<Result<std::vector<std::int32_t>>> draft_with_model(
    RingContextPtr context, std::uint64_t request, std::vector<std::int32_t>& said,
    std::span<const std::int32_t> conversation, std::uint32_t n);

}  // namespace tavrin::ring
