// The head's sampler, the checks of a draft, the guesses from what was said and from the draft
// model, and the statistics that choose a draft's length.
#include "tavrin/ring/speculation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "tavrin/ring/frames.hpp"
#include "tavrin/ring/head_text.hpp"

namespace tavrin::ring {

namespace {

constexpr double kDecay = 0.97;
constexpr std::uint64_t kRemeasureEvery = 32;
// Guesses not mostly wrong that look too dear are tried again, one token, on every this many
// choices.
constexpr std::uint64_t kRetryEvery = 8;
// Steps without a draft measured before the first draft.
constexpr std::uint64_t kBaseSamples = 3;
// The base is the quickest of this many latest steps without a draft, the cost of a guessed token
// the middle of as many latest drafted steps'.
constexpr std::size_t kWindow = 5;
// Drafted steps measured before their cost alone may stop drafts that are not mostly wrong.
constexpr std::uint64_t kCostSamples = 3;
constexpr double kWorthIt = 1.05;
constexpr double kShortestStep = 0.000000001;
constexpr float kColdest = 0.000001f;

// A key whose unsigned order is the IEEE total order of doubles (-NaN < -inf < ... < -0 < +0 < ...
// < +NaN).
std::uint64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The first candidate whose probability exceeds what is left of u times their sum; the first one
// when rounding leaves none. `skip` is left out of both.
std::int32_t draw_from(const std::vector<Candidate>& dist, double u,
                       std::optional<std::int32_t> skip) {
  double total = 0;
  for (const auto& c : dist)
    if (!skip || c.token != *skip) total += c.value;
  double target = u * total;
  for (const auto& c : dist) {
    if (skip && c.token == *skip) continue;
    if (c.value > target) return c.token;
    target -= c.value;
  }
  for (const auto& c : dist)
    if (!skip || c.token != *skip) return c.token;
  return dist.front().token;
}

}  // namespace

double next_draw(std::uint64_t& state) {
  state += kGoldenGamma;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z) * 0x1p-64;
}

std::vector<Candidate> token_distribution(std::span<const float> row, const SamplingSettings& s) {
  std::vector<Candidate> all;
  all.reserve(row.size());
  constexpr auto kLargestId = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  for (std::size_t i = 0; i < row.size(); ++i)
    all.push_back(
        Candidate{static_cast<std::int32_t>(std::min(i, kLargestId)), static_cast<double>(row[i])});
  std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    return total_order_key(a.value) > total_order_key(b.value);
  });

  std::size_t k = all.size();
  if (s.top_k > 0 && static_cast<std::size_t>(s.top_k) <= all.size())
    k = static_cast<std::size_t>(s.top_k);
  if (s.top_p < 1 && k > 0) {
    const double first = all[0].value;
    double sum = 0;
    for (std::size_t i = 0; i < k; ++i) sum += std::exp(all[i].value - first);
    double running = 0;
    for (std::size_t i = 0; i < k; ++i) {
      running += std::exp(all[i].value - first) / sum;
      if (running >= static_cast<double>(s.top_p)) {
        k = i + 1;
        break;
      }
    }
  }
  if (s.min_p > 0 && k > 0) {
    const double threshold = std::log(static_cast<double>(s.min_p)) + all[0].value;
    std::size_t kept = 0;
    while (kept < all.size() && all[kept].value >= threshold) ++kept;  // a NaN logit stops it too
    k = std::max<std::size_t>(std::min(k, kept), 1);
  }

  const float t =
      s.temperature > kColdest ? s.temperature : kColdest;  // a NaN temperature is the coldest
  all.resize(k);
  if (k == 0) return all;
  const double s0 = all[0].value / static_cast<double>(t);
  double sum = 0;
  for (auto& c : all) {
    c.value = std::exp(c.value / static_cast<double>(t) - s0);
    sum += c.value;
  }
  for (auto& c : all) c.value /= sum;
  return all;
}

std::vector<std::int32_t> sample_speculative(const std::vector<std::vector<float>>& rows,
                                             std::span<const std::int32_t> draft,
                                             const SamplingSettings& settings,
                                             std::uint64_t& random) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto dist = token_distribution(rows[i], settings);
    const double u = next_draw(random);
    if (dist.empty()) break;  // an empty row: nothing to draw from
    if (i == draft.size()) {
      out.push_back(draw_from(dist, u, std::nullopt));
      break;
    }
    double p = 0;
    for (const auto& c : dist)
      if (c.token == draft[i]) {
        p = c.value;
        break;
      }
    if (p > u) {
      out.push_back(draft[i]);
      continue;
    }
    out.push_back(draw_from(dist, next_draw(random), draft[i]));
    break;
  }
  return out;
}

std::vector<std::int32_t> accepted_prefix(std::span<const std::int32_t> verified,
                                          std::span<const std::int32_t> draft) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < verified.size(); ++i) {
    out.push_back(verified[i]);
    if (i == draft.size() || draft[i] != verified[i]) break;
  }
  return out;
}

std::vector<std::int32_t> lookup_draft(std::span<const std::int32_t> context, std::size_t n) {
  const std::size_t len = context.size();
  for (std::size_t b = 3; b >= 1; --b) {
    if (len < b + 1) continue;
    const auto tail = context.subspan(len - b);
    for (std::size_t c = len - b; c-- > 0;) {
      if (!std::equal(tail.begin(), tail.end(), context.begin() + static_cast<std::ptrdiff_t>(c)))
        continue;
      const std::size_t from = c + b;
      const std::size_t to = std::min(len, from + n);
      return {context.begin() + static_cast<std::ptrdiff_t>(from),
              context.begin() + static_cast<std::ptrdiff_t>(to)};
    }
  }
  return {};
}

namespace {

// Keeps the latest kWindow samples, oldest first.
void keep_latest(std::vector<double>& samples, double value) {
  samples.push_back(value);
  if (samples.size() > kWindow) samples.erase(samples.begin());
}

// The middle of the samples (of the two middle ones, their mean); there is at least one.
double middle_of(std::vector<double> samples) {
  std::ranges::sort(samples);
  const std::size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// More than a third of the guesses expected right: a draft model that has guessed nothing right
// is not, after its first miss.
bool not_mostly_wrong(const SpeculationStats& st) {
  return (st.accepted + 1) / (st.accepted + st.missed + 2) > 1.0 / 3;
}

}  // namespace

void update_speculation_stats(SpeculationStats& st, std::uint32_t drafted, std::uint32_t accepted,
                              double seconds, double guess_seconds) {
  if (drafted == 0) {
    if (std::isnan(seconds)) return;
    // The base is the quickest of the latest steps without a draft: a step slowed by something
    // else (the end of a request's slow start, other work on the machine) says nothing of what a
    // step costs, and a base above what steps cost makes every draft look cheap beside it, its
    // guessed tokens measured against it as costing nothing.
    st.base_samples += 1;
    keep_latest(st.recent_bases, seconds);
    st.base_seconds = std::ranges::min(st.recent_bases);
    return;
  }
  st.accepted = kDecay * st.accepted + static_cast<double>(std::min(drafted, accepted));
  st.missed = kDecay * st.missed + (accepted < drafted ? 1.0 : 0.0);
  if (st.base_seconds) {
    // A drafted step costs at least its guessing, whatever a base taken from other, noisier steps
    // says; and the ring checks a guessed token for no more than a step of its own costs, so a
    // step slowed by something else counts for at most that. The cost of a guessed token is the
    // middle of the latest ones: one step slowed by something else would otherwise stop drafts
    // that pay for many steps.
    const double d = static_cast<double>(drafted);
    const double ring =
        std::min((seconds - guess_seconds - *st.base_seconds) / d, *st.base_seconds);
    double per_token = std::max(ring, 0.0) + guess_seconds / d;
    if (std::isnan(per_token) || per_token < 0) per_token = 0;
    st.extra_samples += 1;
    keep_latest(st.recent_extras, per_token);
    st.extra_seconds = middle_of(st.recent_extras);
  }
}

std::uint32_t best_draft_length(const SpeculationStats& st, std::uint32_t maximum) {
  if (st.base_samples < kBaseSamples) return 0;
  // Until a drafted step has been measured the cost of a guess is unknown: one guessed token
  // finds it out, so that guesses that are dear and wrong cost one guess.
  if (st.extra_samples == 0) return std::min<std::uint32_t>(maximum, 1);
  const double alpha = (st.accepted + 1) / (st.accepted + st.missed + 2);
  // E(k) = alpha^0 + ... + alpha^k tokens expected in T(k) = base + k * extra seconds.
  const auto time = [&](std::uint32_t k) {
    return std::max(*st.base_seconds + static_cast<double>(k) * st.extra_seconds, kShortestStep);
  };
  double expected = 1;
  const double none = expected / time(0);
  std::uint32_t best = 0;
  double best_rate = none;
  for (std::uint32_t k = 1; k <= maximum && k <= 0x7FFFFFFF; ++k) {
    expected += std::pow(alpha, static_cast<int>(k));
    const double r = expected / time(k);
    if (total_order_key(r) > total_order_key(best_rate)) {
      best = k;
      best_rate = r;
    }
  }
  if (best_rate >= kWorthIt * none) return best;
  // A cost taken from one or two steps may be one slow step: guesses that were not mostly wrong
  // go on one token at a time until it rests on more.
  if (st.extra_samples < kCostSamples && not_mostly_wrong(st))
    return std::min<std::uint32_t>(maximum, 1);
  return 0;
}

std::uint32_t choose_draft_length(SpeculationStats& st, std::uint32_t maximum) {
  st.steps += 1;
  if (st.steps % kRemeasureEvery == 0) return 0;
  const auto best = best_draft_length(st, maximum);
  // Guesses that were not mostly wrong but looked too dear are tried again now and then: slow
  // steps measured as their cost, or a conversation that only later repeats itself, would
  // otherwise leave them unused for long. A guess of one token, of which more than a third are
  // confirmed, costs little more than it brings, so the tries can be frequent.
  if (best == 0 && not_mostly_wrong(st) && st.steps % kRetryEvery == 0)
    return std::min<std::uint32_t>(maximum, 1);
  return best;
}

namespace {

constexpr std::size_t kLargestPosition =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Cuts the draft model's cache back to the part of `said` that the conversation still shares, and
// `said` with it; gives that part's length.
Task<Result<std::size_t>> cut_to_shared(const RingContextPtr& context, const WindowSpec& model,
                                        std::uint64_t request, std::vector<std::int32_t>& said,
                                        std::span<const std::int32_t> conversation) {
  std::size_t p = 0;
  while (p < said.size() && p < conversation.size() && said[p] == conversation[p]) ++p;
  if (said.size() > p) {
    if (p > kLargestPosition) co_return fail(std::string(kTooLargeNumber));
    auto cut = co_await context->calls->cut(model.shard, request, static_cast<std::int32_t>(p));
    if (!cut) co_return std::unexpected(cut.error());
    said.resize(p);
  }
  co_return p;
}

}  // namespace

Task<Result<void>> catch_up_draft_model(RingContextPtr context, std::uint64_t request,
                                        std::vector<std::int32_t>& said,
                                        std::span<const std::int32_t> conversation) {
  if (!context->draft) co_return Result<void>{};
  const WindowSpec model = *context->draft;
  // Nothing new: the guesses beyond the conversation stay.
  if (said.size() >= conversation.size() &&
      std::equal(conversation.begin(), conversation.end(), said.begin()))
    co_return Result<void>{};
  auto shared = co_await cut_to_shared(context, model, request, said, conversation);
  if (!shared) co_return std::unexpected(shared.error());
  const std::size_t p = *shared;
  if (conversation.size() > kLargestPosition) co_return fail(std::string(kTooLargeNumber));
  std::vector<std::int32_t> pending(conversation.begin() + static_cast<std::ptrdiff_t>(p),
                                    conversation.end());
  auto out =
      co_await context->calls->token_run(model, request, static_cast<std::int32_t>(p), pending);
  if (!out) co_return std::unexpected(out.error());
  said.insert(said.end(), pending.begin(), pending.end());
  co_return Result<void>{};
}

Task<Result<std::vector<std::int32_t>>> draft_with_model(RingContextPtr context,
                                                         std::uint64_t request,
                                                         std::vector<std::int32_t>& said,
                                                         std::span<const std::int32_t> conversation,
                                                         std::uint32_t n) {
  if (!context->draft) co_return std::vector<std::int32_t>{};
  const WindowSpec model = *context->draft;
  const std::uint32_t vocab = model.record.info.vocab_size;
  auto shared = co_await cut_to_shared(context, model, request, said, conversation);
  if (!shared) co_return std::unexpected(shared.error());
  std::vector<std::int32_t> pending(conversation.begin() + static_cast<std::ptrdiff_t>(*shared),
                                    conversation.end());
  std::vector<std::int32_t> draft;
  while (draft.size() < n && !pending.empty()) {
    if (said.size() > kLargestPosition) co_return fail(std::string(kTooLargeNumber));
    const auto position = static_cast<std::int32_t>(said.size());
    auto out = co_await context->calls->token_run(model, request, position, pending);
    if (!out) co_return std::unexpected(out.error());
    said.insert(said.end(), pending.begin(), pending.end());
    const auto rows = logit_rows(*out, vocab);
    if (rows.empty()) co_return fail(std::string(kNoDraftLogits));
    const auto guess = greedy_tokens({rows.front()});
    draft.push_back(guess.front());
    pending.assign(1, guess.front());
  }
  co_return draft;
}

}  // namespace tavrin::ring
