#pragma once
// Projects 256-value speaker embeddings to the 128-value PLDA space (rho) through the PldaRho model, in
// batches of at most 32, and carries the PLDA psi vector for the VBx clustering.

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonarch/Shared/ANEMemoryOptimizer.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

class PLDATransform {
 public:
  PLDATransform(std::shared_ptr<ml::Model> pldaRhoModel, std::vector<double> psi);

  // One rho vector per embedding, in order. Throws OfflineDiarizationError (a wrong embedding length,
  // a missing or short "rho" output), the model's errors, or CancellationError (checked before each batch).
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                             const foundation::CancellationToken* token = nullptr) const;
  std::vector<double> transform(const std::vector<float>& embedding) const;
  // Cosine of two rho vectors; 0 for vectors of the wrong length or without length.
  double score(const std::vector<double>& a, const std::vector<double>& b) const;

  const std::vector<double>& psi() const { return psi_; }
  static constexpr std::int64_t embeddingDimension = 256;
  static constexpr std::int64_t rhoDimension = 128;
  static constexpr std::int64_t maxBatchSize = 32;

  // Exposed for tests: one model call on at most maxBatchSize embeddings.
  std::vector<std::vector<double>> transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                  std::size_t begin, std::size_t count) const;

 private:
  void performWarmup() const;

  std::shared_ptr<ml::Model> model_;
  std::vector<double> psi_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  AppLogger logger_;
};

}  // namespace Sonarch
