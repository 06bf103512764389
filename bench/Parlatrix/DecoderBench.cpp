// Decoding speed of the text decoder: one window of 100 sampled tokens on the random-weight Whisper decoders
// of tiny and base size (tools/modelgen, target modelgen_whisper_bench), through the real loop: filters
// (timestamp rules included), greedy sampling and the key/value cache. Reports the time per token and the
// share of the step spent outside the model prediction (filters, sampling, cache, bookkeeping), from one run.
//
// Usage: parlatrix_decoder_bench [bundle folder, default <build>/modelgen/whisper]

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Parlatrix/Core/Constants.hpp"
#include "Parlatrix/Core/Text/GreedyTokenSampler.hpp"
#include "Parlatrix/Core/Text/SuppressTokensFilter.hpp"
#include "Parlatrix/Core/Text/WhisperTokenizerWrapper.hpp"
#include "Parlatrix/Core/TextDecoder.hpp"
#include "Parlatrix/Core/TextDecoderContextPrefill.hpp"

namespace {

std::filesystem::path tokenizerFolder() {
  return std::filesystem::path(TONWICK_SOURCE_DIR) / "tests" / "data" / "whisper" / "multilingual";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Parlatrix;
  const std::filesystem::path bundles =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::path(TONWICK_BINARY_DIR) / "modelgen" / "whisper";
  const auto folder = tokenizerFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "Whisper tokenizer test data not found\n");
    return 1;
  }
  const auto tokenizer =
      std::make_shared<const WhisperTokenizerWrapper>(tokenizers::Tokenizer::fromFolder(folder), folder);
  const int sampled = 100;

  std::printf("%-6s %12s %14s %10s %10s %10s %10s\n", "size", "ms/token", "outside model", "filters",
              "sampling", "cache", "other");
  for (const char* variant : {"tiny", "base"}) {
    const auto decoderBundle = bundles / variant / "TextDecoder.mlmodelc";
    if (!std::filesystem::exists(decoderBundle)) {
      std::printf("%-6s (no bundle: build the modelgen_whisper_bench target)\n", variant);
      continue;
    }
    TextDecoder decoder;
    decoder.loadModel(decoderBundle, ml::ComputeUnits::cpuOnly);
    decoder.setTokenizer(tokenizer);
    decoder.setIsModelMultilingual(true);
    // Random weights would end a window at any point; forbidding the end token keeps all 100 tokens.
    decoder.setLogitsFilters(
        {std::make_shared<SuppressTokensFilter>(std::vector<int>{tokenizer->specialTokens().endToken})});
    const auto prefillBundle = bundles / variant / "TextDecoderContextPrefill.mlmodelc";
    if (std::filesystem::exists(prefillBundle)) {
      auto prefill = std::make_shared<TextDecoderContextPrefill>();
      prefill->loadModel(prefillBundle, ml::ComputeUnits::cpuOnly);
      decoder.setPrefillData(prefill);
    }

    DecodingOptions options({.language = "en", .firstTokenLogProbThreshold = std::nullopt});
    auto inputs = decoder.prepareDecoderInputs({});
    decoder.prefillDecoderInputs(*inputs, options);
    const int prefilled = static_cast<int>(inputs->cacheLength().getLinear(0));
    options.sampleLength = static_cast<int>(inputs->initialPrompt().size()) - 1 + sampled;
    const ml::MultiArray encoderOutput({1, *decoder.embedSize(), 1, *decoder.windowSize()},
                                       ml::DataType::Float16, 0.01);

    // One warm-up window, then the measured one (a rewind between them, as between windows).
    for (int run = 0; run < 2; ++run) {
      inputs->reset(prefilled, Constants::maxTokenContext);
      GreedyTokenSampler sampler(0.0f, tokenizer->specialTokens().endToken, options, 1);
      const auto result = decoder.decodeText(encoderOutput, *inputs, sampler, options);
      if (run == 0) continue;
      const auto& t = *result.timings;
      const double steps = t.totalDecodingLoops;
      const double outside = t.decodingLoop - t.decodingPredictions;
      const double other = outside - t.decodingFiltering - t.decodingSampling - t.decodingKvCaching;
      std::printf("%-6s %12.3f %13.1f%% %9.1f%% %9.1f%% %9.1f%% %9.1f%%   (%d steps, %zu tokens)\n", variant,
                  1000.0 * t.decodingLoop / steps, 100.0 * outside / t.decodingLoop,
                  100.0 * t.decodingFiltering / t.decodingLoop, 100.0 * t.decodingSampling / t.decodingLoop,
                  100.0 * t.decodingKvCaching / t.decodingLoop, 100.0 * other / t.decodingLoop,
                  static_cast<int>(steps), result.tokens.size());
    }
  }
  return 0;
}
