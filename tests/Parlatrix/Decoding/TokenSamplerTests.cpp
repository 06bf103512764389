/*
 * Tests the greedy and beam-search token samplers and the LogitsMath helpers they rely on. Each
 * test builds small logits through logitsOf and calls sample, update or finalize directly. At
 * temperature zero the greedy sampler must take the first arg-max. Above zero it draws from the
 * top-k tokens of the temperature-scaled softmax with a seeded generator, and it reports the full
 * scaled-softmax log-probability of the drawn token. update appends the token and marks the
 * sequence complete only at the end token given to the constructor. finalize appends that end
 * token once. The beam-search sampler is only checked for its candidate count and for refusing to
 * sample.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "DecodingTestSupport.hpp"
#include "Parlatrix/Core/Text/BeamSearchTokenSampler.hpp"
#include "Parlatrix/Core/Text/GreedyTokenSampler.hpp"
#include "Parlatrix/Core/Text/LogitsMath.hpp"
#include "Parlatrix/Core/WhisperError.hpp"

namespace Parlatrix {
namespace {

using testing::makeLogits;

// End token id for most samplers here; every logits array in this file has at most six entries, so
// sampling never lands on it.
constexpr int eot = 50257;
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Writes one entry per value at index {0, 0, i}, so the array from makeLogits must hold at least
// values.size() entries along its last axis.
ml::MultiArray logitsOf(const std::vector<float>& values) {
  auto logits = makeLogits(static_cast<std::int64_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) logits.set({0, 0, static_cast<std::int64_t>(i)}, values[i]);
  return logits;
}

// Only topK is set; every other decoding option keeps its default.
DecodingOptions withTopK(int k) {
  return DecodingOptions({.topK = k});
}

// Worked example: the sum of exponentials is about e + 2e^3 + e^2 + e^-1 ≈ 50.646, so the expected
// log-probability is 3 − ln 50.646 ≈ −0.925. Index 3 ties with index 1 but must lose.
TEST(GreedyTokenSampler, AtTemperatureZeroTakesTheArgMaxWithItsSoftmaxLogProbability) {
  const std::vector<float> values{1.0f, 3.0f, 2.0f, 3.0f, -1.0f};
  const auto logits = logitsOf(values);
  double sum = 0;
  for (float v : values) sum += std::exp(v);
  GreedyTokenSampler sampler(0.0f, eot, DecodingOptions());
  // Three runs on the same sampler show that temperature zero involves no randomness.
  for (int run = 0; run < 3; ++run) {
    const auto [token, logProb] = sampler.sample(logits);
    EXPECT_EQ(token, 1);  // the first of the two maxima
    EXPECT_NEAR(logProb, 3.0 - std::log(sum), 1e-5);
  }
  // Everything else forbidden: that token, with certainty.
  const auto single = logitsOf({minusInfinity, minusInfinity, 0.5f, minusInfinity});
  // A single finite logit has softmax 1, so the reported log-probability must be exactly 0.0f.
  EXPECT_EQ(sampler.sample(single), std::make_pair(2, 0.0f));
}

TEST(GreedyTokenSampler, TopKOneAlwaysTakesTheMostLikelyToken) {
  const auto logits = logitsOf({0.0f, 0.1f, 0.2f, 0.0f});
  // With topK 1, only index 2 (logit 0.2) survives the cut, so even at temperature 1 every one of
  // the 50 seeded draws returns it.
  GreedyTokenSampler sampler(1.0f, eot, withTopK(1), 42);
  for (int run = 0; run < 50; ++run) EXPECT_EQ(sampler.sample(logits).first, 2);
}

TEST(GreedyTokenSampler, DrawsInProportionToProbabilityAndRepeatsForASeed) {
  // Two live tokens at 3:1; topK larger than the live set.
  const auto logits =
      logitsOf({minusInfinity, std::log(3.0f), 0.0f, minusInfinity, minusInfinity, minusInfinity});
  // Two samplers with the same seed must produce the same draw sequence, which the per-draw ASSERT
  // on b checks.
  GreedyTokenSampler a(1.0f, eot, withTopK(5), 7);
  GreedyTokenSampler b(1.0f, eot, withTopK(5), 7);
  int ones = 0;
  const int draws = 4000;
  for (int i = 0; i < draws; ++i) {
    const auto [token, logProb] = a.sample(logits);
    ASSERT_EQ(b.sample(logits).first, token);
    ASSERT_TRUE(token == 1 || token == 2);
    // The reported probability is the full-softmax one, whatever the draw.
    EXPECT_NEAR(logProb, token == 1 ? std::log(0.75) : std::log(0.25), 2e-3);
    ones += token == 1;
  }
  // Over 4000 draws, token 1 must appear between 72% and 78% of the time.
  EXPECT_NEAR(static_cast<double>(ones) / draws, 0.75, 0.03);
}

TEST(GreedyTokenSampler, ScalesTheLogitsByTheInverseTemperature) {
  // Two live tokens at 3:1 before scaling: at temperature T their odds are 3^(1/T) : 1, and the reported
  // log-probability is that of the scaled softmax.
  const auto logits =
      logitsOf({minusInfinity, std::log(3.0f), 0.0f, minusInfinity, minusInfinity, minusInfinity});
  for (const float temperature : {0.5f, 2.0f}) {
    // Temperature 0.5 gives odds 3^2 = 9, so first = 0.9. Temperature 2 gives odds √3 ≈ 1.732, so
    // first ≈ 0.634.
    const double odds = std::pow(3.0, 1.0 / temperature);
    const double first = odds / (odds + 1.0);
    GreedyTokenSampler sampler(temperature, eot, withTopK(5), 11);
    int ones = 0;
    const int draws = 4000;
    for (int i = 0; i < draws; ++i) {
      const auto [token, logProb] = sampler.sample(logits);
      ASSERT_TRUE(token == 1 || token == 2);
      EXPECT_NEAR(logProb, std::log(token == 1 ? first : 1.0 - first), 3e-3) << temperature;
      ones += token == 1;
    }
    EXPECT_NEAR(static_cast<double>(ones) / draws, first, 0.03) << temperature;
  }
}

// pickPosition walks a running sum and returns the first index whose sum strictly exceeds r. In
// the last case the sums are 0.2, then 0.5 > 0.45, so the result is 1.
TEST(GreedyTokenSampler, PicksTheFirstPositionWhoseRunningSumExceedsTheDraw) {
  struct Case {
    std::vector<float> values;
    float r;
    std::size_t expected;
  };
  for (const auto& c : std::vector<Case>{{{0.5f, 0.5f}, 0.0f, 0},
                                         {{0.5f, 0.5f}, 0.5f, 1},  // a tie with the running sum moves on
                                         {{0.5f, 0.5f}, 0.99f, 1},
                                         {{0.5f, 0.5f}, 1.0f, 0},  // nothing exceeds it: the first
                                         {{0.2f, 0.3f, 0.5f}, 0.45f, 1}}) {
    EXPECT_EQ(GreedyTokenSampler::pickPosition(c.values, c.r), c.expected) << c.r;
  }
}

TEST(GreedyTokenSampler, UpdateAppendsAndCompletesOnlyAtTheEndToken) {
  // Here the end token is 2, so only logits whose arg-max is index 2 complete the sequence.
  GreedyTokenSampler sampler(0.0f, 2, DecodingOptions());
  const auto text = sampler.update({}, logitsOf({0.0f, 5.0f, 1.0f}), {});
  EXPECT_EQ(text.tokens, std::vector<int>{1});
  EXPECT_EQ(text.logProbs.size(), 1u);
  EXPECT_FALSE(text.completed);

  const std::vector<int> before{7, 8};
  const std::vector<float> beforeLogProbs{0.0f, -0.5f};
  // Existing tokens and their log-probabilities are kept unchanged in front of the new token.
  const auto end = sampler.update(before, logitsOf({0.0f, 1.0f, 5.0f}), beforeLogProbs);
  EXPECT_EQ(end.tokens, (std::vector<int>{7, 8, 2}));
  EXPECT_EQ(end.logProbs[1], -0.5f);
  EXPECT_TRUE(end.completed);
}

// finalize appends the end token with log-probability 0, even to an empty sequence. A sequence
// already ending in the end token is returned as is, still marked completed.
TEST(GreedyTokenSampler, FinalizeEndsTheSequenceOnce) {
  GreedyTokenSampler sampler(0.0f, eot, DecodingOptions());
  EXPECT_EQ(sampler.finalize({}, {}), (SamplingResult{{eot}, {0.0f}, true}));
  EXPECT_EQ(sampler.finalize({5, 6}, {-1.0f, -2.0f}),
            (SamplingResult{{5, 6, eot}, {-1.0f, -2.0f, 0.0f}, true}));
  EXPECT_EQ(sampler.finalize({5, eot}, {-1.0f, -0.1f}), (SamplingResult{{5, eot}, {-1.0f, -0.1f}, true}));
}

// Logits that are all minus infinity must throw for both the greedy path and the top-k path. So
// must a one-dimensional Float16 array of three entries.
TEST(GreedyTokenSampler, ReportsUnusableLogitsAsEngineErrors) {
  GreedyTokenSampler greedy(0.0f, eot, DecodingOptions());
  GreedyTokenSampler topK(0.7f, eot, withTopK(3), 1);
  const auto allSuppressed = logitsOf({minusInfinity, minusInfinity});
  EXPECT_THROW(greedy.sample(allSuppressed), WhisperError);
  EXPECT_THROW(topK.sample(allSuppressed), WhisperError);
  EXPECT_THROW(greedy.sample(ml::MultiArray({3}, ml::DataType::Float16)), WhisperError);
}

TEST(LogitsMath, LogSumExpMatchesADoublePrecisionReference) {
  // Lengths around the vector width and the block size; minus infinity and very small entries add nothing.
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 4.0f);
  // The lengths cover small sizes, sizes around 512, and a vocabulary-sized 51865.
  for (std::size_t n : {1u, 3u, 4u, 5u, 511u, 512u, 513u, 51865u}) {
    std::vector<float> values(n);
    for (auto& v : values) v = normal(random);
    // This runs only for n > 2. Index 0 then stays finite, so the maximum and the reference sum
    // stay finite.
    if (n > 2) values[n / 2] = minusInfinity;
    if (n > 2) values[n - 1] = -200.0f;
    const float max = LogitsMath::max(values.data(), n);
    EXPECT_EQ(values[LogitsMath::argMax(values.data(), n)], max);
    double sum = 0;
    // The reference is accumulated in double and shifted by the maximum, so no exponential
    // overflows.
    for (float v : values) sum += std::exp(static_cast<double>(v) - max);
    const double expected = max + std::log(sum);
    // The tolerance is relative, 1e-6 of the result's magnitude, but never below 1e-6 absolute.
    EXPECT_NEAR(LogitsMath::logSumExp(values.data(), n, max), expected,
                1e-6 * std::max(1.0, std::fabs(expected)))
        << n;
  }
  // The true value e^-100 is a tiny but nonzero float. LogitsMath::exp must return exactly zero
  // for it.
  EXPECT_EQ(LogitsMath::exp(-100.0f), 0.0f);
  EXPECT_NEAR(LogitsMath::exp(1.0f), std::exp(1.0f), 1e-6);
}

// The candidate count is beam size times patience, truncated. 5 × 0.1 = 0.5 becomes 0, which is
// rejected with a message naming both values.
TEST(BeamSearchTokenSampler, NeedsAtLeastOneCandidateAndCannotSample) {
  try {
    BeamSearchTokenSampler(5, eot, 0.1f);
    FAIL() << "5 x 0.1 truncates to no candidate";
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.message(), "Invalid beam size 5 or patience 0.1");
  }
  BeamSearchTokenSampler sampler(5, eot, 1.0f);
  EXPECT_EQ(sampler.maxCandidates(), 5);
  // A valid beam-search sampler still throws from update and finalize.
  EXPECT_THROW(sampler.update({}, logitsOf({0.0f}), {}), WhisperError);
  EXPECT_THROW(sampler.finalize({}, {}), WhisperError);
}

}  // namespace
}  // namespace Parlatrix
