/*
 * Refines agglomerative speaker labels with variational-Bayes iterations over PLDA-projected
 * features, and re-clusters with k-means when the count breaks the requested bounds. refine packs
 * the features into a dense T x D matrix and the labels into one-hot rows of gamma, then runs
 * runVBx. It returns per-frame posteriors, argmax hard labels, mixture weights and the ELBO trace.
 * runVBx alternates BLAS products for the speaker means with a softmax E-step over frames until
 * the ELBO stops moving. refineWithConstraints calls refine first, and replaces its labels and
 * centroids with the tightest of several seeded k-means runs only when the count is out of range.
 */
#include "Sonarch/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include "Platform/Foundation/NumberFormatting.hpp"
#include "Sonarch/Diarizer/Offline/Clustering/KMeansClustering.hpp"

namespace Sonarch {

namespace {

// The transducer recogniser's processing error carries these size messages; inside VBx they are caught
// again and never reach the manager.
struct RangeError : std::runtime_error {
  explicit RangeError(const std::string& message) : std::runtime_error("ASR processing failed: " + message) {}
};

// Multiplied by D in G below, as the normalising term of a unit-variance Gaussian log-density.
constexpr double log2Pi = 1.8378770664093453;
// Number of seeded k-means runs tried in refineWithConstraints. The seeds are 0 to 7, so the same
// input gives the same re-clustering on every run.
constexpr std::uint64_t kMeansStarts = 8;

// In-place softmax of s values, shifted by the row maximum so exp cannot overflow. If the sum is
// zero, infinite or NaN (a row of all -inf gives NaN differences), the row becomes uniform 1/s
// instead.
void softmaxRow(double* row, std::int64_t s) {
  double maximum = -std::numeric_limits<double>::infinity();
  for (std::int64_t k = 0; k < s; ++k) maximum = std::max(maximum, row[k]);
  double sum = 0;
  for (std::int64_t k = 0; k < s; ++k) {
    row[k] = std::exp(row[k] - maximum);
    sum += row[k];
  }
  if (sum > 0 && std::isfinite(sum)) {
    for (std::int64_t k = 0; k < s; ++k) row[k] /= sum;
  } else {
    for (std::int64_t k = 0; k < s; ++k) row[k] = 1.0 / static_cast<double>(s);
  }
}

VBxOutput emptyOutput() {
  return VBxOutput{};
}

}  // namespace

// Psi is kept as given here; it is checked against the feature dimension only in refine, per call.
VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi, AppLogger logger)
    : config_(std::move(config)), psi_(std::move(psi)), logger_(std::move(logger)) {}

// X is T x D and gamma T x S, both row-major. Each iteration computes the soft counts Ns, the
// per-dimension posterior variances invL, the speaker means alpha, then new gamma and pi, and
// accumulates the ELBO. Fa scales the frame likelihoods and Fb the speaker prior.
VBxClustering::Run VBxClustering::runVBx(const std::vector<double>& X, std::int64_t T, std::int64_t D,
                                         std::vector<double> phi, std::vector<double> gamma, std::int64_t S,
                                         std::int64_t maxIterations, double epsilon, double Fa, double Fb,
                                         double initSmoothing) {
  // The BLAS calls take int sizes and leading dimensions, so each size must fit int32 before the
  // casts below. S * D, the length of the speaker arrays, is checked as well.
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  if (T > limit) throw RangeError("VBx frame count exceeds supported range");
  if (S > limit) throw RangeError("VBx speaker count exceeds supported range");
  if (D > limit) throw RangeError("VBx feature dimension exceeds supported range");
  if (S * D > limit) throw RangeError("VBx feature dimension exceeds supported range");

  // With a non-negative initSmoothing, each warm-start row is scaled and passed through softmax. A
  // one-hot row with 7.0 becomes e^7 against 1 for the others, so with S = 2 about 0.999 and
  // 0.001. A negative value keeps the rows as given.
  if (initSmoothing >= 0) {
    for (std::int64_t t = 0; t < T; ++t) {
      double* row = gamma.data() + t * S;
      for (std::int64_t k = 0; k < S; ++k) row[k] *= initSmoothing;
      softmaxRow(row, S);
    }
  }
  // Every gamma row is renormalised to sum to one before the first iteration. A row whose sum is
  // zero or non-finite becomes uniform.
  for (std::int64_t t = 0; t < T; ++t) {
    double* row = gamma.data() + t * S;
    double sum = 0;
    for (std::int64_t k = 0; k < S; ++k) sum += row[k];
    for (std::int64_t k = 0; k < S; ++k) {
      row[k] = (sum > 0 && std::isfinite(sum)) ? row[k] / sum : 1.0 / static_cast<double>(S);
    }
  }
  // Mixture weights start uniform. Phi is floored at 1e-12 so that sqrt(phi) is positive and the
  // invL denominator stays above 1.
  std::vector<double> pi(static_cast<std::size_t>(S), 1.0 / static_cast<double>(S));
  for (auto& p : phi) p = std::max(p, 1e-12);
  std::vector<double> rho(static_cast<std::size_t>(T * D));
  std::vector<double> G(static_cast<std::size_t>(T));
  // Rho scales each feature by sqrt(phi[d]). G[t] is the frame's log-density under a zero-mean
  // unit Gaussian, the part of its log-likelihood shared by every speaker.
  for (std::int64_t t = 0; t < T; ++t) {
    double squares = 0;
    for (std::int64_t d = 0; d < D; ++d) {
      const double x = X[t * D + d];
      rho[t * D + d] = x * std::sqrt(phi[d]);
      squares += x * x;
    }
    G[t] = -0.5 * (static_cast<double>(D) * log2Pi + squares);
  }
  std::vector<double> ones(static_cast<std::size_t>(T), 1.0), Ns(S), invL(S * D), Fm(S * D), alpha(S * D),
      quad(S), Lg(T * S);
  std::vector<double> elbos;
  // The lowest finite double, so the first ELBO is never compared as converged. The k > 0 test
  // also lets at least two iterations run before a break.
  double previous = -1.7976931348623157e308;
  const int iT = static_cast<int>(T), iS = static_cast<int>(S), iD = static_cast<int>(D);
  for (std::int64_t k = 0; k < maxIterations; ++k) {
    double elbo = 0;
    // Ns = gamma^T * ones, the column sums of gamma: each speaker's soft frame count.
    cblas_dgemv(CblasRowMajor, CblasTrans, iT, iS, 1.0, gamma.data(), iS, ones.data(), 1, 0.0, Ns.data(), 1);
    for (std::int64_t s = 0; s < S; ++s) {
      for (std::int64_t d = 0; d < D; ++d) {
        // invL is the diagonal posterior variance of each speaker mean, 1 / (1 + Fa/Fb * Ns *
        // phi). A denominator at or below 1e-12 is not divided by; 1e12 is stored instead.
        const double denominator = 1 + ((Fa / Fb) * Ns[s]) * phi[d];
        invL[s * D + d] = denominator <= 1e-12 ? 1e12 : 1 / denominator;
      }
    }
    // Fm = gamma^T * rho, an S x D matrix of gamma-weighted feature sums per speaker. Alpha turns
    // it into the posterior mean by scaling with invL and Fa/Fb.
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, iS, iD, iT, 1.0, gamma.data(), iS, rho.data(), iD,
                0.0, Fm.data(), iD);
    for (std::int64_t i = 0; i < S * D; ++i) alpha[i] = (Fm[i] * invL[i]) * (Fa / Fb);
    // quad[s] sums the phi-weighted second moment of speaker s's mean (alpha squared plus
    // variance). The frame log-likelihood below subtracts half of it.
    for (std::int64_t s = 0; s < S; ++s) {
      double q = 0;
      for (std::int64_t d = 0; d < D; ++d) {
        const double a = alpha[s * D + d];
        q += (a * a + invL[s * D + d]) * phi[d];
      }
      quad[s] = q;
    }
    // Lg = rho * alpha^T, T x S: each frame's inner product with each speaker mean.
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, iT, iS, iD, 1.0, rho.data(), iD, alpha.data(), iD,
                0.0, Lg.data(), iS);
    std::vector<double> logPi(static_cast<std::size_t>(S));
    // Pi is floored at 1e-8 before the log. A speaker whose weight collapsed to zero keeps a very
    // low but finite prior rather than -inf.
    for (std::int64_t s = 0; s < S; ++s) logPi[s] = std::log(std::max(pi[s], 1e-8));
    // E-step per frame: the log-likelihood scaled by Fa, plus the log prior, then a max-shifted
    // softmax. m + log z is the frame's log-normaliser and is added to the ELBO. A row that cannot
    // be normalised becomes uniform and adds only m.
    for (std::int64_t t = 0; t < T; ++t) {
      double* row = gamma.data() + t * S;
      double m = -std::numeric_limits<double>::infinity();
      for (std::int64_t s = 0; s < S; ++s) {
        const double lg = ((Lg[t * S + s] + (-0.5 * quad[s])) + G[t]) * Fa;
        row[s] = lg + logPi[s];
        m = std::max(m, row[s]);
      }
      double z = 0;
      for (std::int64_t s = 0; s < S; ++s) {
        row[s] = std::exp(row[s] - m);
        z += row[s];
      }
      if (z > 0 && std::isfinite(z)) {
        for (std::int64_t s = 0; s < S; ++s) row[s] /= z;
        elbo += m + std::log(z);
      } else {
        for (std::int64_t s = 0; s < S; ++s) row[s] = 1.0 / static_cast<double>(S);
        elbo += m;
      }
    }
    // The new pi is the column sums of the updated gamma, normalised to one. It becomes uniform if
    // the sum is zero or non-finite.
    cblas_dgemv(CblasRowMajor, CblasTrans, iT, iS, 1.0, gamma.data(), iS, ones.data(), 1, 0.0, pi.data(), 1);
    double piSum = 0;
    for (double p : pi) piSum += p;
    for (auto& p : pi) p = (piSum > 0 && std::isfinite(piSum)) ? p / piSum : 1.0 / static_cast<double>(S);
    // The speaker-prior part of the ELBO is half of Fb times (sum log invL - sum invL - sum
    // alpha^2 + S*D), from this iteration's invL and alpha.
    double sumLog = 0, sumInv = 0, sumAlpha = 0;
    for (std::int64_t i = 0; i < S * D; ++i) {
      sumLog += std::log(invL[i]);
      sumInv += invL[i];
      sumAlpha += alpha[i] * alpha[i];
    }
    elbo += (Fb * 0.5) * (((sumLog - sumInv) - sumAlpha) + static_cast<double>(S * D));
    elbos.push_back(elbo);
    // Stops once the ELBO moves by less than epsilon between two iterations. Elbos holds one value
    // per completed iteration, so its length tells how many ran.
    if (k > 0 && std::fabs(elbo - previous) < epsilon) break;
    previous = elbo;
  }
  return {std::move(gamma), std::move(pi), std::move(elbos)};
}

// T = 0 gives an empty output. D is taken from the first row, so shorter later rows are
// zero-padded and longer ones cut.
VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
  const auto T = static_cast<std::int64_t>(rhoFeatures.size());
  if (T == 0) return emptyOutput();
  const auto D = static_cast<std::int64_t>(rhoFeatures[0].size());
  if (D == 0) {
    logger_.error("VBx received empty feature vectors");
    return emptyOutput();
  }
  // A psi of the wrong length is replaced by ones, so every dimension gets the same
  // between-speaker variance.
  std::vector<double> phi = psi_;
  if (static_cast<std::int64_t>(phi.size()) != D) {
    logger_.warning("PLDA psi dimension (" + std::to_string(psi_.size()) + ") mismatches rho dimension (" +
                    std::to_string(D) + "); falling back to identity");
    phi.assign(static_cast<std::size_t>(D), 1.0);
  }
  std::map<std::int64_t, std::int64_t> histogram;
  for (auto label : initialClusters) ++histogram[label];
  // S is the number of distinct labels, at least 1, and labels need not run 0..S-1. For example,
  // labels {0, 5} give S = 2.
  const auto S = std::max<std::int64_t>(1, static_cast<std::int64_t>(histogram.size()));
  std::ostringstream text;
  text << "VBx warm start clusters: " << S << " histogram: [";
  bool first = true;
  for (const auto& [label, count] : histogram) {
    text << (first ? "" : ", ") << label << ": " << count;
    first = false;
  }
  text << "]";
  logger_.debug(text.str());

  std::vector<double> X(static_cast<std::size_t>(T * D), 0.0);
  for (std::int64_t t = 0; t < T; ++t) {
    const auto& row = rhoFeatures[t];
    for (std::int64_t d = 0; d < D && d < static_cast<std::int64_t>(row.size()); ++d) X[t * D + d] = row[d];
  }
  std::vector<double> initial(static_cast<std::size_t>(T * S), 0.0);
  if (initialClusters.empty()) {
    std::fill(initial.begin(), initial.end(), 1.0 / static_cast<double>(S));
  } else {
    for (std::size_t j = 0; j < initialClusters.size() && static_cast<std::int64_t>(j) < T; ++j) {
      // Each label is clamped into [0, S-1] to pick its one-hot column: with labels {0, 5} and S =
      // 2, label 5 lands in column 1. Frames beyond the label list keep an all-zero row, which
      // runVBx's smoothing softmax turns uniform.
      initial[j * S + std::clamp<std::int64_t>(initialClusters[j], 0, S - 1)] = 1.0;
    }
  }
  Run run;
  try {
    // The warm-start smoothing is fixed at 7.0. Fa and Fb come from the clustering section of the
    // config; iterations and tolerance come from its vbx section.
    run = runVBx(X, T, D, phi, initial, S, config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                 config_.clustering.warmStartFa, config_.clustering.warmStartFb, 7.0);
  } catch (const std::exception& error) {
    logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
    run = {initial, std::vector<double>(static_cast<std::size_t>(S), 1.0 / static_cast<double>(S)), {}};
  }
  VBxOutput out;
  std::vector<std::int64_t> hard(static_cast<std::size_t>(T), 0);
  // Hard labels are the argmax of each gamma row. Ties go to the lowest index, because only a
  // strictly greater value replaces best.
  for (std::int64_t t = 0; t < T; ++t) {
    std::vector<double> row(run.gamma.begin() + t * S, run.gamma.begin() + (t + 1) * S);
    std::int64_t best = 0;
    for (std::int64_t s = 1; s < S; ++s) {
      if (row[s] > row[best]) best = s;
    }
    hard[t] = best;
    out.gamma.push_back(std::move(row));
  }
  if (run.pi.empty()) {
    logger_.debug("VBx mixture weights unavailable");
  } else {
    const auto [lo, hi] = std::minmax_element(run.pi.begin(), run.pi.end());
    logger_.debug("VBx mixture weights \u2013 min: " + foundation::formatDouble(*lo) +
                  ", max: " + foundation::formatDouble(*hi) + ", count: " + std::to_string(S));
  }
  out.pi = std::move(run.pi);
  // HardClusters holds a single labelling. NumClusters stays S even when some speakers won no
  // frame in hard.
  out.hardClusters = {hard};
  out.numClusters = S;
  out.elbos = std::move(run.elbos);
  return out;
}

// Without constraints, or with S already in [min, max], refine's output is returned untouched.
// Otherwise the target is the violated bound: S = 1 with bounds [2, 4] targets 2, and S = 6
// targets 4.
VBxOutput VBxClustering::refineWithConstraints(
    const std::vector<std::vector<double>>& rhoFeatures,
    const std::vector<std::vector<double>>& trainingEmbeddings,
    const std::vector<std::int64_t>& initialClusters,
    const std::optional<SpeakerCountConstraints>& constraints) const {
  auto out = refine(rhoFeatures, initialClusters);
  const auto S = out.numClusters;
  if (!constraints) return out;
  if (constraints->minSpeakers <= S && S <= constraints->maxSpeakers) return out;
  const auto target = S < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
  logger_.info("Speaker count " + std::to_string(S) + " outside bounds [" +
               std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
               "]; re-clustering to " + std::to_string(target));
  // The same recording must give the same speakers on every run: the k-means starts from fixed seeds, and
  // of a few starts the one whose clusters are tightest (on the unit-normalised embeddings) is kept.
  KMeansClustering::Result kmeans;
  double bestSpread = std::numeric_limits<double>::infinity();
  for (std::uint64_t seed = 0; seed < kMeansStarts; ++seed) {
    auto candidate = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, seed);
    const double spread = KMeansClustering::spread(trainingEmbeddings, candidate);
    // Kmeans starts default with empty clusters, so the seed-0 candidate is always taken even if
    // its spread is infinite. Later seeds replace it only with a strictly smaller spread.
    if (spread < bestSpread || kmeans.clusters.empty()) {
      bestSpread = spread;
      kmeans = std::move(candidate);
    }
  }
  // The k-means labels index trainingEmbeddings. Gamma and pi remain refine's, and wasAdjusted
  // tells computeCentroids to use these centroids instead of rebuilding them from gamma.
  out.hardClusters = {kmeans.clusters};
  out.centroids = std::move(kmeans.centroids);
  out.numClusters = target;
  out.wasAdjusted = true;
  out.originalClusterCount = S;
  return out;
}

}  // namespace Sonarch
