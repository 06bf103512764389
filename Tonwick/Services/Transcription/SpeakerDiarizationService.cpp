/*
 * Maps speaker-count modes to and from text, names diarization states, builds error messages, and
 * runs the service's two jobs on worker threads. prepareModels is single-flight: preparing_,
 * preparation_ and prepareWaiters_ hold one running preparation and every caller waiting on it,
 * and isModelReady_ turns true only when it succeeds. processAudio needs that success first. It
 * clears the published results, diarizes on a worker, and on completion numbers the turns into
 * speakers and segments. The destructor cancels both the preparation token and ending_, then joins
 * the workers, so no job outlives the service.
 */
#include "Tonwick/Services/Transcription/SpeakerDiarizationService.hpp"

#include <algorithm>
#include <map>

#include "Platform/Foundation/ErrorDescription.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"
#include "Tonwick/Services/Transcription/GuiThread.hpp"

namespace Tonwick {

std::optional<SpeakerCountMode> speakerCountModeFromText(const std::string& text) {
  if (text == "auto") return SpeakerCountMode::automatic;
  if (text == "exact") return SpeakerCountMode::exact;
  if (text == "range") return SpeakerCountMode::range;
  return std::nullopt;
}

std::string speakerCountModeText(SpeakerCountMode mode) {
  switch (mode) {
    case SpeakerCountMode::automatic:
      return "auto";
    case SpeakerCountMode::exact:
      return "exact";
    case SpeakerCountMode::range:
      return "range";
  }
  // Reached only for a value outside the enum, which falls back to "auto".
  return "auto";
}

const std::vector<std::string>& Speaker::colors() {
  static const std::vector<std::string> palette = {"#3B82F6", "#10B981", "#F59E0B", "#EF4444",
                                                   "#8B5CF6", "#EC4899", "#06B6D4", "#84CC16"};
  return palette;
}

std::string DiarizationState::name() const {
  switch (kind) {
    case Kind::error:
      return "error";
    case Kind::idle:
      return "idle";
    case Kind::preparingModels:
      return "preparingModels";
    case Kind::processing:
      return "processing";
    case Kind::completed:
      return "completed";
  }
  // Same fallback for an out-of-range kind: it reads as "idle".
  return "idle";
}

// A modelsNotReady error ignores `message` and always carries the fixed request to download the
// models; every other kind prefixes the given message.
DiarizationError::DiarizationError(Kind kind, const std::string& message)
    : std::runtime_error(
          kind == Kind::modelsNotReady
              ? "I modelli di diarization non sono pronti. Scarica i modelli prima di procedere."
              : "Diarization fallita: " + message),
      kind_(kind) {}

SpeakerDiarizationService::SpeakerDiarizationService(std::shared_ptr<OfflineDiarizing> diarizer,
                                                     std::optional<std::filesystem::path> modelsDirectory,
                                                     QObject* parent)
    : QObject(parent),
      diarizer_(diarizer ? std::move(diarizer) : makeOfflineDiarizer()),
      modelsDirectory_(
          modelsDirectory.value_or(foundation::applicationSupportDirectory() / "Tonwick" / "SonarchModels")) {
  // The error_code overload keeps a folder that cannot be created from throwing out of the
  // constructor.
  std::error_code ec;
  std::filesystem::create_directories(modelsDirectory_, ec);
}

SpeakerDiarizationService::~SpeakerDiarizationService() {
  alive_.reset();
  // A preparation (a download) or a run still under way is stopped and waited for: none outlives the
  // service, or the program's end.
  if (preparation_) preparation_->cancel(foundation::CancellationReason::ending);
  // Passed by copy to each processAudio worker, so cancelling it here stops a diarization run
  // before joinAll waits for it.
  ending_.cancel(foundation::CancellationReason::ending);
  workers_.joinAll();
}

void SpeakerDiarizationService::cancelPreparation() {
  // Uses the default reason, unlike the destructor's `ending`; does nothing when no preparation
  // runs.
  if (preparation_) preparation_->cancel();
}

void SpeakerDiarizationService::setState(DiarizationState state) {
  // Equal states (same kind and message) emit no stateChanged.
  if (state == state_) return;
  state_ = std::move(state);
  emit stateChanged();
}

void SpeakerDiarizationService::prepareModels(std::function<void(std::exception_ptr)> done,
                                              bool mayDownload) {
  // Already prepared: the callback runs at once, on the caller's thread, with no error and no
  // worker.
  if (isModelReady_) {
    if (done) done(nullptr);
    return;
  }
  // Queued before the preparing_ check, so a caller that arrives during a running preparation is
  // answered by that preparation's completion. Null callbacks are queued too and skipped later.
  prepareWaiters_.push_back(std::move(done));
  // One preparation at a time: later callers get the running one's outcome.
  if (preparing_) return;
  preparing_ = true;
  setState({DiarizationState::Kind::preparingModels, {}});
  auto diarizer = diarizer_;
  const auto directory = modelsDirectory_;
  const foundation::CancellationToken cancellation;
  preparation_ = cancellation;
  runOnWorker(
      workers_, alive_,
      [diarizer, directory, cancellation, mayDownload] {
        // A missing diarizer fails the preparation as processingFailed instead of being
        // dereferenced.
        if (!diarizer)
          throw DiarizationError(DiarizationError::Kind::processingFailed,
                                 "il motore di diarization non è disponibile in questa installazione");
        diarizer->prepareModels(directory, cancellation, mayDownload);
      },
      [this](std::exception_ptr error) {
        // Flags are reset before the waiters run, so a waiter that calls prepareModels again after
        // a failure starts a new preparation rather than queuing forever.
        preparing_ = false;
        preparation_.reset();
        if (error) {
          const std::string description = foundation::describeError(error);
          setState(DiarizationState::error("Failed to prepare models: " + description));
          Console::print("[SpeakerDiarizationService] Error preparing models: " + description);
        } else {
          isModelReady_ = true;
          emit isModelReadyChanged();
          setState({DiarizationState::Kind::idle, {}});
          Console::print("[SpeakerDiarizationService] Models ready");
        }
        // The list is moved out and emptied first, so waiters added during the loop go to a fresh
        // list, not the one being iterated.
        auto waiters = std::move(prepareWaiters_);
        prepareWaiters_.clear();
        for (auto& w : waiters)
          if (w) w(error);
      });
}

std::optional<DiarizationClustering> SpeakerDiarizationService::clusteringFor(
    const std::optional<SpeakerCountHint>& hint) {
  // No hint leaves every setting to the diarizer's preset.
  if (!hint) return std::nullopt;
  DiarizationClustering c;
  switch (hint->mode) {
    case SpeakerCountMode::automatic:
      c.threshold = 0.68;
      c.warmStartFa = 0.1;
      c.warmStartFb = 0.75;
      // A monologue is one speaker: the automatic count starts at one.
      c.minSpeakers = 1;
      c.maxSpeakers = 8;
      break;
    case SpeakerCountMode::exact:
      // Exact and range requests override only the counts, keeping the preset's threshold and warm
      // start; the counts are passed on unchecked.
      c.numSpeakers = hint->exactCount;
      break;
    case SpeakerCountMode::range:
      c.minSpeakers = hint->minCount;
      c.maxSpeakers = hint->maxCount;
      break;
  }
  return c;
}

std::pair<std::vector<Speaker>, std::vector<SpeakerSegment>> SpeakerDiarizationService::numberSpeakers(
    const std::vector<DiarizedTurn>& turns) {
  // The vector keeps first-appearance order. For turn ids B, A, B, B becomes "Speaker 1" with
  // palette colour 0, A becomes "Speaker 2" with colour 1, and three segments point at those two
  // UUIDs.
  std::vector<std::pair<std::string, Speaker>> map;  // diarizer id → speaker, in order of appearance
  std::vector<SpeakerSegment> segments;
  for (const auto& turn : turns) {
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.first == turn.speakerId; });
    if (it == map.end()) {
      const std::size_t n = map.size();
      map.emplace_back(turn.speakerId, Speaker{foundation::makeUuid(), "Speaker " + std::to_string(n + 1),
                                               Speaker::colors()[n % Speaker::colors().size()]});
      it = map.end() - 1;
    }
    segments.push_back({foundation::makeUuid(), it->second.id, static_cast<double>(turn.startTimeSeconds),
                        static_cast<double>(turn.endTimeSeconds)});
  }
  std::vector<Speaker> speakers;
  for (auto& e : map) speakers.push_back(e.second);
  // Labels compare as text: with ten or more speakers, "Speaker 10" sorts before "Speaker 2".
  std::stable_sort(speakers.begin(), speakers.end(),
                   [](const Speaker& a, const Speaker& b) { return a.label < b.label; });
  return {std::move(speakers), std::move(segments)};
}

void SpeakerDiarizationService::processAudio(
    std::vector<float> samples, std::optional<SpeakerCountHint> hint,
    std::function<void(std::vector<SpeakerSegment>, std::exception_ptr)> done) {
  // Refused before any state change or result clearing; the callback runs synchronously.
  if (!isModelReady_ || !diarizer_) {
    done({}, std::make_exception_ptr(DiarizationError(DiarizationError::Kind::modelsNotReady)));
    return;
  }
  setState({DiarizationState::Kind::processing, {}});
  // Old results are cleared and announced before the run, so views never pair them with the new
  // state.
  speakers_.clear();
  emit speakersChanged();
  segments_.clear();
  emit segmentsChanged();
  auto diarizer = diarizer_;
  // Shared so the worker can write the turns and the completion can read them after the worker
  // lambda is gone.
  auto turns = std::make_shared<std::vector<DiarizedTurn>>();
  const auto clustering = clusteringFor(hint);
  runOnWorker(
      workers_, alive_,
      [diarizer, turns, clustering, samples = std::move(samples), ending = ending_] {
        *turns = diarizer->process(samples, clustering, ending);
      },
      [this, turns, done](std::exception_ptr error) {
        // On failure the published speakers and segments stay empty, as cleared above.
        if (error) {
          const std::string description = foundation::describeError(error);
          setState(DiarizationState::error("Diarization failed: " + description));
          Console::print("[SpeakerDiarizationService] Error: " + description);
          done({}, error);
          return;
        }
        auto [speakers, segments] = numberSpeakers(*turns);
        speakers_ = std::move(speakers);
        emit speakersChanged();
        segments_ = std::move(segments);
        emit segmentsChanged();
        setState({DiarizationState::Kind::completed, {}});
        Console::print("[SpeakerDiarizationService] Processed " + std::to_string(segments_.size()) +
                       " segments, " + std::to_string(speakers_.size()) + " speakers");
        // `done` receives its own copy of the published segments.
        done(segments_, nullptr);
      });
}

}  // namespace Tonwick
