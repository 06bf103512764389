// TfIdfVectorizer over integer tokens: counts of the pool's n-grams (with skips) per row, as term
// frequencies, inverse-document weights or both.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

// The constructor maps each pool n-gram to its output column. run counts the matches in each row,
// then applies the mode.
class TfIdfVectorizerKernel final : public Kernel {
 public:
  explicit TfIdfVectorizerKernel(const NodeInfo& n)
      : minGram_(n.requireInt("min_gram_length")),
        maxGram_(n.requireInt("max_gram_length")),
        maxSkip_(n.requireInt("max_skip_count")),
        poolWeights_(n.getFloats("weights")) {
    // mode_ values: 0 is TF, 1 is IDF, 2 is TFIDF.
    const std::string mode = n.getString("mode", "");
    if (mode == "TF")
      mode_ = 0;
    else if (mode == "IDF")
      mode_ = 1;
    else if (mode == "TFIDF")
      mode_ = 2;
    else
      throw KernelError("attribute mode must be TF, IDF or TFIDF");
    if (n.has("pool_strings")) throw UnsupportedError("string n-grams");
    const auto pool = n.getInts("pool_int64s");
    const auto counts = n.getInts("ngram_counts");
    const auto indexes = n.getInts("ngram_indexes");
    if (minGram_ < 1 || maxGram_ < minGram_ || maxSkip_ < 0) throw KernelError("invalid n-gram lengths");
    // ngram_counts[k] is where the (k+1)-grams start in the pool.
    std::size_t ngram = 0;
    // Example: counts [0, 3] with a pool of 7 give unigrams at 0..2 and two bigrams at 3..6. ngram
    // runs 0..4 across both segments and indexes ngram_indexes.
    for (std::size_t k = 0; k < counts.size(); ++k) {
      const auto begin = static_cast<std::size_t>(counts[k]);
      const auto end = k + 1 < counts.size() ? static_cast<std::size_t>(counts[k + 1]) : pool.size();
      const std::size_t length = k + 1;
      // Each segment must run forward, stay inside the pool, and hold whole n-grams.
      if (begin > end || end > pool.size() || (end - begin) % length != 0)
        throw KernelError("ngram_counts do not match pool_int64s");
      for (std::size_t p = begin; p < end; p += length, ++ngram) {
        if (ngram >= indexes.size()) throw KernelError("ngram_indexes is shorter than the pool");
        if (indexes[ngram] < 0) throw KernelError("ngram_indexes holds a negative position");
        // If an n-gram appears twice in the pool, its later index replaces the earlier one.
        grams_[std::vector<std::int64_t>(pool.begin() + static_cast<std::ptrdiff_t>(p),
                                         pool.begin() + static_cast<std::ptrdiff_t>(p + length))] =
            indexes[ngram];
        // outputs_ becomes one past the largest index, which sets the output width.
        outputs_ = std::max(outputs_, indexes[ngram] + 1);
      }
    }
    // The weights follow the pool; each lands on its n-gram's output position.
    weights_.assign(static_cast<std::size_t>(outputs_), 1.0f);
    // weights[k] belongs to the k-th pool n-gram and is moved to that n-gram's column. Columns no
    // n-gram names keep 1.0.
    for (std::size_t k = 0; k < poolWeights_.size() && k < indexes.size(); ++k)
      if (indexes[k] >= 0 && indexes[k] < outputs_)
        weights_[static_cast<std::size_t>(indexes[k])] = poolWeights_[k];
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    if (x.rank() != 1 && x.rank() != 2) throw KernelError("the input must be [C] or [N, C]");
    if (x.type() != ElementType::int32 && x.type() != ElementType::int64)
      throw UnsupportedError("input: type " + elementTypeName(x.type()));
    // A rank-1 input is treated as a single row.
    const std::int64_t rows = x.rank() == 2 ? x.dim(0) : 1, length = x.dim(x.rank() - 1);
    Tensor& y = ctx.output(0, ElementType::float32, x.rank() == 2 ? Shape{rows, outputs_} : Shape{outputs_});
    std::fill(y.data<float>(), y.data<float>() + y.count(), 0.0f);
    std::vector<std::int64_t> gram;
    for (std::int64_t r = 0; r < rows; ++r) {
      float* out = y.data<float>() + r * outputs_;
      for (std::int64_t start = 0; start < length; ++start)
        for (std::int64_t skip = 0; skip <= maxSkip_; ++skip)
          for (std::int64_t n = minGram_; n <= maxGram_; ++n) {
            if (n == 1 && skip > 0) continue;  // a single token is counted once, not once per skip
            // A larger n only reaches further, so the remaining lengths for this start and skip
            // cannot fit either.
            if (start + (n - 1) * (skip + 1) >= length) break;
            gram.clear();
            for (std::int64_t k = 0; k < n; ++k)
              gram.push_back(x.valueAsInt64(r * length + start + k * (skip + 1)));
            // Each match adds 1 to its column. With skips, the same tokens may match at several
            // skip values.
            if (auto it = grams_.find(gram); it != grams_.end()) out[it->second] += 1.0f;
          }
      for (std::int64_t k = 0; k < outputs_; ++k) {
        const float w = weights_[static_cast<std::size_t>(k)];
        // IDF replaces any nonzero count with the weight. TFIDF scales the count by the weight. TF
        // leaves the raw counts.
        if (mode_ == 1)
          out[k] = out[k] > 0 ? w : 0.0f;
        else if (mode_ == 2)
          out[k] *= w;
      }
    }
  }

 private:
  std::int64_t minGram_, maxGram_, maxSkip_;
  std::vector<float> poolWeights_, weights_;
  int mode_ = 0;
  std::map<std::vector<std::int64_t>, std::int64_t> grams_;
  std::int64_t outputs_ = 0;
};

}  // namespace

void registerTextOperators(OperatorRegistry& r) {
  r.add(
      "TfIdfVectorizer", [](const NodeInfo& n) { return std::make_unique<TfIdfVectorizerKernel>(n); }, 9);
}

}  // namespace ml::onnx
