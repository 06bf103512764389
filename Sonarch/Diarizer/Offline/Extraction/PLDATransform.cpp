/*
 * Checks that every embedding has 256 values, runs a zero-filled warmup prediction whose failure
 * is only logged, then sends the embeddings to the PldaRho model in consecutive slices of at most
 * 32 and cuts each flat "rho" output into 128-value rows, keeping input order. The
 * single-embedding overload wraps its argument in a one-element list and reuses that path. Input
 * arrays come from an ANEMemoryOptimizer owned by each instance, and score compares two rho
 * vectors by their cosine.
 */
#include "Sonarch/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include <cmath>
#include <string>

#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonarch/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace Sonarch {

PLDATransform::PLDATransform(std::shared_ptr<ml::Model> model, std::vector<double> psi)
    : model_(std::move(model)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          const foundation::CancellationToken* token) const {
  // An empty list returns before the warmup, so it makes no model call at all.
  if (embeddings.empty()) return {};
  // Every length is checked before any prediction, so a bad embedding late in the list fails the
  // whole call without partial work.
  for (const auto& e : embeddings) {
    if (static_cast<std::int64_t>(e.size()) != embeddingDimension) {
      throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                          "-dim embeddings, got " + std::to_string(e.size()));
    }
  }
  try {
    // The warmup runs on every call of transform, not once per instance; a failure is only logged,
    // and the batches below still run and raise their own errors.
    performWarmup();
  } catch (const std::exception& error) {
    logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
  }
  std::vector<std::vector<double>> result;
  result.reserve(embeddings.size());
  // Slices run back to back: 70 embeddings give batches at 0, 32 and 64 with counts 32, 32 and 6.
  for (std::size_t begin = 0; begin < embeddings.size(); begin += maxBatchSize) {
    if (token != nullptr) token->checkCancellation();
    const auto count = std::min<std::size_t>(maxBatchSize, embeddings.size() - begin);
    for (auto& rho : transformBatch(embeddings, begin, count)) result.push_back(std::move(rho));
  }
  return result;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) const {
  if (static_cast<std::int64_t>(embedding.size()) != embeddingDimension) {
    throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                        "-dim embedding, got " +
                                                        std::to_string(embedding.size()));
  }
  // The length was checked above, so the nested check passes; the empty branch only guards an
  // empty result.
  auto all = transform(std::vector<std::vector<float>>{embedding});
  return all.empty() ? std::vector<double>{} : std::move(all[0]);
}

std::vector<std::vector<double>> PLDATransform::transformBatch(
    const std::vector<std::vector<float>>& embeddings, std::size_t begin, std::size_t n) const {
  // The method is public, so it checks n itself; the caller must keep begin + n within embeddings,
  // which is not checked.
  if (n == 0) return {};
  if (static_cast<std::int64_t>(n) > maxBatchSize) {
    throw OfflineDiarizationError::invalidBatchSize(
        "PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " + std::to_string(n));
  }
  auto input = memoryOptimizer_->createAlignedArray({static_cast<std::int64_t>(n), embeddingDimension},
                                                    ml::DataType::Float32);
  for (std::size_t j = 0; j < n; ++j) {
    // Rows are placed by the array's first stride rather than by 256, so a padded aligned layout
    // still receives each embedding at its row start.
    float* row = input.dataAs<float>() + static_cast<std::int64_t>(j) * input.strides()[0];
    std::copy(embeddings[begin + j].begin(), embeddings[begin + j].end(), row);
  }
  ZeroCopyDiarizerFeatureProvider provider({{"embeddings", ml::FeatureValue(input)}});
  const auto output = model_->prediction(provider);
  const auto rho = output.multiArray("rho");
  if (rho.status != ml::FeatureProvider::Lookup::found) {
    throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  }
  // Read through the array's own type and strides; a short output is an error, never a read past its end.
  const auto values = rho.array.toFloatVector();
  // The output is read as n consecutive 128-value rows; values beyond n * 128 are ignored.
  if (values.size() < n * rhoDimension) {
    throw OfflineDiarizationError::processingFailed("PldaRho model produced " +
                                                    std::to_string(values.size()) + " values for " +
                                                    std::to_string(n) + " embeddings");
  }
  std::vector<std::vector<double>> result(n);
  for (std::size_t j = 0; j < n; ++j) {
    result[j].assign(values.begin() + static_cast<std::ptrdiff_t>(j * rhoDimension),
                     values.begin() + static_cast<std::ptrdiff_t>((j + 1) * rhoDimension));
  }
  return result;
}

// The pooled buffer is keyed by the dimension, so repeated warmups reuse one 1x256 buffer; the
// prediction result is discarded.
void PLDATransform::performWarmup() const {
  auto buffer =
      memoryOptimizer_->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                        {1, embeddingDimension}, ml::DataType::Float32);
  buffer.fill(0.0);
  ZeroCopyDiarizerFeatureProvider provider({{"embeddings", ml::FeatureValue(buffer)}});
  model_->prediction(provider);
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) const {
  // Example: equal vectors score 1, orthogonal ones 0, opposite ones -1.
  if (static_cast<std::int64_t>(a.size()) != rhoDimension || a.size() != b.size()) return 0;
  double d = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    d += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const double denominator = std::sqrt(na) * std::sqrt(nb);
  // An all-zero vector gives a zero denominator, and the score is then 0 instead of a division by
  // zero.
  return denominator <= 0 ? 0 : d / denominator;
}

}  // namespace Sonarch
