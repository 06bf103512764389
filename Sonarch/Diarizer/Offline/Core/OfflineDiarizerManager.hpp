#pragma once
// Entry point of the offline (whole-recording) speaker diarizer. A run segments the audio and extracts
// speaker embeddings on two worker threads joined by a queue of windows, then clusters the embeddings
// (agglomerative, bounded by the speaker-count request, refined by VBx), assigns every embedding to a
// speaker and rebuilds timed speaker turns.
//
// Typical use:
//   OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig().withSpeakers(2, 4));
//   manager.initialize(OfflineDiarizerModels::load(folder));   // or manager.prepareModels(folder)
//   DiarizationResult result = manager.process(samples16kHz);  // blocking; run it off the GUI thread

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Sonarch/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/StreamingAudioSampleSource.hpp"

namespace Sonarch {

class OfflineDiarizerManager {
 public:
  explicit OfflineDiarizerManager(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig());

  // Installs models loaded elsewhere (no warm-up).
  void initialize(OfflineDiarizerModels models);
  // Loads the models from the directory or the default one (downloading what is missing), then warms
  // them up. Skipped when models are installed and no reload is forced. Only when a set that was
  // complete fails to load (or a reload is forced) is it fetched again, beside itself, and swapped in
  // only once every file has arrived whole (DownloadUtils::refetchRepo): a fetch that fails leaves the set
  // as it was, and a download that fails (no network, cut off) keeps what it fetched for the next one.
  // `mayDownload` false: only a complete set is loaded, and a failure fetches nothing. The token ends a
  // download within about a second (CancellationError).
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                     bool forceRedownload = false,
                     const foundation::CancellationToken* cancellation = nullptr, bool mayDownload = true);
  bool hasModels() const { return models_.has_value(); }
  // The installed models (shared with the caller, not loaded again).
  const std::optional<OfflineDiarizerModels>& models() const { return models_; }
  const OfflineDiarizerConfig& config() const { return config_; }

  // How a run starts each of its two stage threads: std::thread unless replaced (tests replace it to make
  // a start fail). A start that throws ends the run, after a stage already started has been stopped and
  // waited for; a std::system_error becomes an OfflineDiarizationError naming the stage.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  void setThreadStarter(ThreadStarter starter) { threadStarter_ = std::move(starter); }

  // One run over mono samples at config().segmentation.sampleRate. Blocking; the token's cancellation
  // reaches both stage threads (CancellationError). Throws OfflineDiarizationError (invalid configuration,
  // no audio, unusable models, a stage thread that cannot start) or the models' errors. A recording with
  // no speech (no embeddings) gives a result without speakers; one whose speech gives no turn of the
  // shortest kept length has no segments. The samples are read in place, not copied.
  DiarizationResult process(const StreamingAudioSampleSource& audioSource, double audioLoadingSeconds = 0,
                            const foundation::CancellationToken* token = nullptr);
  DiarizationResult process(const std::vector<float>& audio,
                            const foundation::CancellationToken* token = nullptr);
  // An audio file of any readable format, converted to a temporary raw sample file that is removed after
  // the run, whatever its outcome. Conversion failures are StreamingAudioError.
  DiarizationResult process(const std::filesystem::path& audioFile,
                            const foundation::CancellationToken* token = nullptr);

  // The steps between clustering and reconstruction, exposed for their tests.
  static std::vector<std::size_t> selectTrainingEmbeddings(
      const std::vector<TimedEmbedding>& timedEmbeddings);
  static std::vector<std::vector<double>> computeCentroids(
      const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
      const std::vector<std::int64_t>& initialClusters);
  static std::vector<std::vector<double>> computeCentroidsFromClusters(
      const std::vector<std::vector<double>>& embeddings, const std::vector<std::int64_t>& clusters);
  static std::vector<std::vector<double>> computeFallbackCentroids(
      const std::vector<std::vector<double>>& features);
  static std::vector<std::int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                    const std::vector<std::vector<double>>& centroids);
  static std::vector<std::vector<std::int64_t>> buildChunkAssignments(
      const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
      const std::vector<std::int64_t>& assignments, std::int64_t clusterCount);
  // The JSON array written by the export (throws OfflineDiarizationError::exportFailed on non-finite values).
  static std::string exportJson(const std::vector<TimedEmbedding>& embeddings,
                                const std::vector<std::int64_t>& assignments);
  // Writes the export atomically; a relative path counts from the working directory.
  void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                        const std::vector<std::int64_t>& assignments, const std::string& path) const;

 private:
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;

  AppLogger logger_;
  OfflineDiarizerConfig config_;
  std::optional<OfflineDiarizerModels> models_;
  ThreadStarter threadStarter_;
};

}  // namespace Sonarch
