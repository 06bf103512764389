// The audio-ML engine's offline diarizer behind SpeakerDiarizationService. Kept in its own file: the
// engine's headers stay out of the Qt code.

#include <mutex>

#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Tonwick/Services/Transcription/SpeakerDiarizationService.hpp"

namespace Tonwick {

namespace {

class SonarchOfflineDiarizer : public OfflineDiarizing {
 public:
  void prepareModels(const std::filesystem::path& directory,
                     const foundation::CancellationToken& cancellation, bool mayDownload) override {
    // Downloads the models when missing (when allowed) and checks that they load and run; the loaded set
    // is kept for the runs, each of which gets a manager of its own.
    Sonarch::OfflineDiarizerManager manager(Sonarch::OfflineDiarizerConfig::defaultConfig());
    manager.prepareModels(directory, std::nullopt, false, &cancellation, mayDownload);
    std::lock_guard lock(mutex_);
    models_ = manager.models();  // the set the preparation loaded and warmed up, not a second load
  }

  bool hasModels(const std::filesystem::path& directory) override {
    // The whole set: a download cut off leaves every bundle folder with partial files in it.
    return Sonarch::OfflineDiarizerModels::isComplete(directory);
  }

  std::optional<std::string> brokenModelFile(const std::filesystem::path& directory) override {
    return Sonarch::OfflineDiarizerModels::brokenFile(directory);
  }

  std::vector<DiarizedTurn> process(const std::vector<float>& samples,
                                    const std::optional<DiarizationClustering>& clustering,
                                    const foundation::CancellationToken& cancellation) override {
    std::optional<Sonarch::OfflineDiarizerModels> models;
    {
      std::lock_guard lock(mutex_);
      models = models_;
    }
    if (!models) throw DiarizationError(DiarizationError::Kind::modelsNotReady);
    auto config = Sonarch::OfflineDiarizerConfig::defaultConfig();
    if (clustering) {
      auto& c = config.clustering;
      if (clustering->threshold) c.threshold = *clustering->threshold;
      if (clustering->warmStartFa) c.warmStartFa = *clustering->warmStartFa;
      if (clustering->warmStartFb) c.warmStartFb = *clustering->warmStartFb;
      c.minSpeakers = clustering->minSpeakers;
      c.maxSpeakers = clustering->maxSpeakers;
      c.numSpeakers = clustering->numSpeakers;
    }
    Sonarch::OfflineDiarizerManager manager(config);
    manager.initialize(*models);
    const auto result = manager.process(samples, &cancellation);
    std::vector<DiarizedTurn> turns;
    for (const auto& s : result.segments)
      turns.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return turns;
  }

 private:
  std::mutex mutex_;
  std::optional<Sonarch::OfflineDiarizerModels> models_;
};

}  // namespace

std::shared_ptr<OfflineDiarizing> makeOfflineDiarizer() {
  return std::make_shared<SonarchOfflineDiarizer>();
}

}  // namespace Tonwick
