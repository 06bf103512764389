#pragma once
// Second clustering pass: variational-Bayes refinement (VBx) of the agglomerative labels over the PLDA
// features, with a k-means re-clustering when the count falls outside the requested bounds.

#include <cstdint>
#include <optional>
#include <vector>

#include "Sonarch/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

class VBxClustering {
 public:
  // psi: the PLDA between-speaker variances, one per feature dimension.
  VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi,
                AppLogger logger = AppLogger("OfflineVBx"));

  // Never throws: failures are logged and answered with the warm start.
  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                   const std::vector<std::int64_t>& initialClusters) const;
  VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                  const std::vector<std::vector<double>>& trainingEmbeddings,
                                  const std::vector<std::int64_t>& initialClusters,
                                  const std::optional<SpeakerCountConstraints>& constraints) const;

  struct Run {
    std::vector<double> gamma;  // T x S, row-major
    std::vector<double> pi;
    std::vector<double> elbos;
  };
  // The iterations themselves; throws OfflineVBxRangeError when a size does not fit 32 bits.
  static Run runVBx(const std::vector<double>& features, std::int64_t frameCount, std::int64_t dimension,
                    std::vector<double> phi, std::vector<double> initialGamma, std::int64_t speakerCount,
                    std::int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);

 private:
  OfflineDiarizerConfig config_;
  std::vector<double> psi_;
  AppLogger logger_;
};

}  // namespace Sonarch
