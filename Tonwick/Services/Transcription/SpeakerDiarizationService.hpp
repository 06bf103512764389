#pragma once
// The application's front to the offline speaker diarizer: prepares the diarization models once into
// the data folder's "Tonwick/SonarchModels" ($XDG_DATA_HOME), runs one diarization over a whole recording's
// 16 kHz samples with clustering settings that follow the user's speaker-count request, and turns the
// diarizer's turns into numbered, coloured speakers and speaker segments.
//
// Threads: a GUI-thread object. Preparation and processing run on a worker thread and report back on
// the GUI thread.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/WorkerThreads.hpp"

namespace Tonwick {

enum class SpeakerCountMode { automatic, exact, range };
// "auto", "exact", "range"; anything else (case matters) is no mode.
std::optional<SpeakerCountMode> speakerCountModeFromText(const std::string& text);
std::string speakerCountModeText(SpeakerCountMode mode);

struct SpeakerCountHint {
  SpeakerCountMode mode = SpeakerCountMode::automatic;
  int exactCount = 2;
  int minCount = 2;
  int maxCount = 5;
};

struct Speaker {
  std::string id;  // UUID text
  std::string label;
  std::string color;
  static const std::vector<std::string>& colors();
  friend bool operator==(const Speaker&, const Speaker&) = default;
};

struct SpeakerSegment {
  std::string id;
  std::string speakerId;
  double startTime = 0;
  double endTime = 0;
};

struct DiarizationState {
  enum class Kind { error, idle, preparingModels, processing, completed };
  Kind kind = Kind::idle;
  std::string message;  // error
  static DiarizationState error(std::string text) { return {Kind::error, std::move(text)}; }
  // "error", "idle", "preparingModels", "processing", "completed".
  std::string name() const;
  friend bool operator==(const DiarizationState&, const DiarizationState&) = default;
};

class DiarizationError : public std::runtime_error {
 public:
  enum class Kind { processingFailed, modelsNotReady };
  explicit DiarizationError(Kind kind, const std::string& message = {});
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The clustering settings of one run where they differ from the diarizer's preset.
struct DiarizationClustering {
  std::optional<double> threshold;
  std::optional<double> warmStartFa;
  std::optional<double> warmStartFb;
  std::optional<int> minSpeakers;
  std::optional<int> maxSpeakers;
  std::optional<int> numSpeakers;
  friend bool operator==(const DiarizationClustering&, const DiarizationClustering&) = default;
};

// One speaker turn as the diarizer reports it.
struct DiarizedTurn {
  std::string speakerId;
  float startTimeSeconds = 0;
  float endTimeSeconds = 0;
};

// The offline diarizer behind the service: prepares (downloads when missing, loads) the models in a
// folder and diarizes whole recordings. Blocking; called on worker threads.
class OfflineDiarizing {
 public:
  virtual ~OfflineDiarizing() = default;
  // Downloads what is missing (unless `mayDownload` is false: then only a complete set is loaded) and
  // loads. The token ends a download within about a second (foundation::CancellationError); the files
  // already fetched stay for the next download.
  virtual void prepareModels(const std::filesystem::path& directory,
                             const foundation::CancellationToken& cancellation, bool mayDownload) = 0;
  // Whether the whole set is in the folder (a download cut off counts as absent), so that preparing it
  // downloads nothing.
  virtual bool hasModels(const std::filesystem::path& directory) = 0;
  // For a set in the folder (hasModels) that cannot load: the file at fault, in words that name it
  // ("Model file damaged at <path>"). None when the set is whole or not there yet. Quick; no network.
  virtual std::optional<std::string> brokenModelFile(const std::filesystem::path&) { return std::nullopt; }
  // The token ends a run within about a second (foundation::CancellationError).
  virtual std::vector<DiarizedTurn> process(const std::vector<float>& samples,
                                            const std::optional<DiarizationClustering>& clustering,
                                            const foundation::CancellationToken& cancellation) = 0;
};

class SpeakerDiarizationService : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
  Q_PROPERTY(bool isModelReady READ isModelReady NOTIFY isModelReadyChanged)
  Q_PROPERTY(double modelDownloadProgress READ modelDownloadProgress CONSTANT)

 public:
  // `diarizer`: absent uses the application's offline diarizer; `modelsDirectory`: absent uses
  // the data folder's "Tonwick/SonarchModels".
  explicit SpeakerDiarizationService(std::shared_ptr<OfflineDiarizing> diarizer = nullptr,
                                     std::optional<std::filesystem::path> modelsDirectory = std::nullopt,
                                     QObject* parent = nullptr);
  ~SpeakerDiarizationService() override;

  const DiarizationState& state() const { return state_; }
  QString stateName() const { return QString::fromStdString(state_.name()); }
  const std::vector<Speaker>& speakers() const { return speakers_; }
  const std::vector<SpeakerSegment>& segments() const { return segments_; }
  bool isModelReady() const { return isModelReady_; }
  double modelDownloadProgress() const { return 0.0; }
  const std::filesystem::path& modelsDirectory() const { return modelsDirectory_; }
  // The models are in their folder: preparing them loads them and downloads nothing.
  bool modelsOnDisk() const { return diarizer_ && diarizer_->hasModels(modelsDirectory_); }
  // The file at fault of a set on disk that cannot load (see OfflineDiarizing::brokenModelFile).
  std::optional<std::string> brokenModelFile() const {
    return diarizer_ ? diarizer_->brokenModelFile(modelsDirectory_) : std::nullopt;
  }

  // Single-flight: a call while a preparation runs waits for that one's outcome. `mayDownload` false:
  // only models complete on disk are loaded.
  void prepareModels(std::function<void(std::exception_ptr)> done, bool mayDownload = true);
  bool isPreparing() const { return preparing_; }
  // Stops a running preparation (its download ends within about a second; it fails as cancelled).
  void cancelPreparation();
  void processAudio(std::vector<float> samples, std::optional<SpeakerCountHint> hint,
                    std::function<void(std::vector<SpeakerSegment>, std::exception_ptr)> done);

  // The clustering settings for a speaker-count request ("auto" allows a single speaker).
  static std::optional<DiarizationClustering> clusteringFor(const std::optional<SpeakerCountHint>& hint);
  // Numbered, coloured speakers in order of first appearance (published sorted by label), and segments.
  static std::pair<std::vector<Speaker>, std::vector<SpeakerSegment>> numberSpeakers(
      const std::vector<DiarizedTurn>& turns);

 signals:
  void stateChanged();
  void isModelReadyChanged();
  void speakersChanged();
  void segmentsChanged();

 private:
  void setState(DiarizationState state);

  std::shared_ptr<OfflineDiarizing> diarizer_;
  std::filesystem::path modelsDirectory_;
  DiarizationState state_;
  std::vector<Speaker> speakers_;
  std::vector<SpeakerSegment> segments_;
  bool isModelReady_ = false;
  bool preparing_ = false;
  std::optional<foundation::CancellationToken> preparation_;
  std::vector<std::function<void(std::exception_ptr)>> prepareWaiters_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Cancelled as the service ends: a run under way stops.
  foundation::CancellationToken ending_;
  // The threads of the preparations and runs; the destructor waits for them.
  foundation::WorkerThreads workers_;
};

// The application's offline diarizer: the audio-ML engine's (OfflineDiarizerBackend.cpp).
std::shared_ptr<OfflineDiarizing> makeOfflineDiarizer();

}  // namespace Tonwick
