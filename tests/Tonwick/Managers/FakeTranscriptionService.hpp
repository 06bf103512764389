#pragma once
// A transcription service for tests: counts what the live resampler receives, turns every second of
// received audio into one transcript segment, and answers start, stop and diarization after a
// settable delay on the event loop, as the real service does after loading or waiting. With
// `wordsWhileTranscribing` the transcript so far is there while the recording runs, as the real
// service's is; with `wordsFromWorker` its words also come the way the real service's come: made on a
// worker thread, kept at once in the live transcription's words (liveWords()) and handed to the GUI
// thread's event queue, where they join the transcript.

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/Foundation/WorkerThreads.hpp"
#include "Tonwick/Services/Threading/QueuedCall.hpp"
#include "Tonwick/Services/Transcription/GuiThread.hpp"
#include "Tonwick/Services/Transcription/TranscriptionServicing.hpp"

namespace Tonwick::fakes {

class FakeResampler : public LiveAudioResampling {
 public:
  void configureInputFormat(const audio::Format& format) override {
    std::lock_guard lock(mutex);
    if (!(format == lastFormat)) ++configurations;
    lastFormat = format;
  }
  void receiveBuffer(const audio::PCMBuffer& buffer) override {
    std::lock_guard lock(mutex);
    seconds += buffer.duration();
    ++buffers;
  }
  double receivedSeconds() {
    std::lock_guard lock(mutex);
    return seconds;
  }
  void clear() {
    std::lock_guard lock(mutex);
    seconds = 0;
    buffers = 0;
  }

  std::mutex mutex;
  audio::Format lastFormat;
  int configurations = 0;
  int buffers = 0;
  double seconds = 0;
};

class FakeTranscriptionService : public TranscriptionServicing {
 public:
  bool liveEnabled = false;
  bool diarizationEnabled = false;
  bool diarizationReady = false;
  bool diarizationModelsOnDisk = false;  // preparing the models succeeds (nothing is downloaded)
  std::chrono::milliseconds delay{0};
  std::atomic<bool> wordsWhileTranscribing{false};
  // Each whole second heard is a window, transcribed on a worker thread into "window N" and handed to the
  // GUI thread, as the real service hands over a window's segments; the stop has the rest of the audio
  // transcribed as one last window. `transcribed` runs on the worker once a window's words are on their way
  // (where the real service says "Processed chunk"). Set before the start.
  bool wordsFromWorker = false;
  std::function<void(int window, bool last)> transcribed;

  ~FakeTranscriptionService() override {
    stopWorker();
    labelling_.joinAll();
  }

  // Calls seen.
  int startCalls = 0, stopCalls = 0, labelCalls = 0, labelsDone = 0, prepareCalls = 0, diarizeCalls = 0;
  std::atomic<int> loadCalls{0};  // called off the GUI thread
  std::uint64_t session = 0;      // the last live session begun
  bool transcribing = false;
  std::optional<TranscriptionResult> held;  // what getResult() gives (an earlier transcript, say)
  mutable FakeResampler resampler;          // read by getResult() too

  bool isLiveTranscriptionEnabled() const override { return liveEnabled; }
  bool isDiarizationEnabled() const override { return diarizationEnabled; }
  bool isDiarizationReady() const override { return diarizationReady; }
  LiveAudioResampling& audioResampler() override { return resampler; }

  std::optional<std::uint64_t> startLiveTranscription(std::function<void()> done) override {
    ++startCalls;
    words_ = std::make_shared<LiveTranscriptWords>("it", "fake");
    later([this, done, id = session + 1, words = words_] {
      held.reset();
      resampler.clear();
      heard_.clear();
      transcribing = true;
      if (wordsFromWorker) startWorker(id, words);
      done();
    });
    return ++session;
  }
  void stopLiveTranscription(std::function<void()> done) override {
    ++stopCalls;
    lastWindow_ = true;
    later([this, done] {
      if (transcribing && wordsFromWorker) {
        stopWorker();
        held = resultOfHeard();
      } else if (transcribing) {
        // One segment per whole second heard while transcribing.
        const int windows = static_cast<int>(resampler.receivedSeconds());
        if (windows > 0) held = resultOf(windows);
      }
      transcribing = false;
      done();
    });
  }
  std::optional<TranscriptionResult> getResult(std::uint64_t liveSession) const override {
    if (liveSession != session) return std::nullopt;
    if (transcribing && wordsFromWorker) return resultOfHeard();
    if (transcribing && wordsWhileTranscribing) {
      const int windows = static_cast<int>(resampler.receivedSeconds());
      if (windows > 0) return resultOf(windows);
    }
    return held;
  }
  std::shared_ptr<const LiveTranscriptWords> liveWords(std::uint64_t liveSession) const override {
    return liveSession == session && wordsFromWorker ? words_ : nullptr;
  }

  // "window 1", "window 2", ...: one segment per second.
  static TranscriptionResult resultOf(int windows) {
    TranscriptionResult result;
    for (int i = 0; i < windows; ++i) {
      TranscriptionSegment s;
      s.id = foundation::makeUuid();
      s.text = "window " + std::to_string(i + 1);
      s.startTime = i;
      s.endTime = i + 1;
      result.segments.push_back(s);
      result.text += (i ? " " : "") + s.text;
    }
    result.language = "it";
    result.modelName = "fake";
    result.audioDuration = windows;
    result.transcriptionDate = std::chrono::system_clock::now();
    return result;
  }

  // Models not on disk: the transcript comes back at once without speakers. Else they are prepared (once),
  // the recording is read back off the GUI thread, and every segment gets one speaker.
  void labelRecordingSpeakers(TranscriptionResult transcript, const std::filesystem::path& audioFile,
                              std::function<void(TranscriptionResult, SpeakerLabelling)> done) override {
    ++labelCalls;
    auto finish = [this, done](TranscriptionResult result, SpeakerLabelling labelling) {
      ++labelsDone;
      done(std::move(result), std::move(labelling));
    };
    if (!diarizationReady && !diarizationModelsOnDisk)
      return finish(std::move(transcript),
                    {SpeakerLabelling::Outcome::modelsNotReady, "the speaker models are not downloaded"});
    later([this, transcript, audioFile, finish]() mutable {
      if (!diarizationReady) ++prepareCalls;
      diarizationReady = true;
      labelling_.start([this, transcript, audioFile, finish]() mutable {
        ++loadCalls;
        audio::AudioFileReader reader(audioFile);
        auto all = reader.readAll();
        const bool heard = all.frameLength() > 0;
        invokeQueued(QCoreApplication::instance(), [this, transcript, finish, heard]() mutable {
          ++diarizeCalls;
          if (!heard) return finish(transcript, {SpeakerLabelling::Outcome::failed, "no audio"});
          transcript.speakers = {{"S1", "Speaker 1", "#3B82F6"}};
          for (auto& s : transcript.segments) {
            s.speakerId = "S1";
            s.speakerLabel = "Speaker 1";
          }
          transcript.hasDiarization = true;
          finish(std::move(transcript), {});
        });
      });
    });
  }

 private:
  void later(std::function<void()> work) {
    QTimer::singleShot(delay, QCoreApplication::instance(), std::move(work));
  }

  // The worker: each whole second heard, one window's words, handed to the GUI thread.
  void startWorker(std::uint64_t id, std::shared_ptr<LiveTranscriptWords> words) {
    stopWorker();
    workerEnds_ = false;
    lastWindow_ = false;
    worker_ = std::thread([this, id, words, alive = std::weak_ptr<bool>(alive_)] {
      int windows = 0;
      bool ended = false;
      while (!workerEnds_) {
        const bool last = lastWindow_ && !ended;
        if (static_cast<int>(resampler.receivedSeconds()) > windows || last) {
          ++windows;
          ended = last;
          TranscriptionSegment s;
          s.id = foundation::makeUuid();
          s.text = "window " + std::to_string(windows);
          s.startTime = windows - 1;
          s.endTime = windows;
          words->add(s);
          postToGuiThread(alive, [this, id, s] {
            if (transcribing && id == session) heard_.push_back(s);
          });
          if (transcribed) transcribed(windows, last);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void stopWorker() {
    workerEnds_ = true;
    if (worker_.joinable()) worker_.join();
  }
  // The words that reached the GUI thread.
  std::optional<TranscriptionResult> resultOfHeard() const {
    if (heard_.empty()) return std::nullopt;
    TranscriptionResult result;
    for (const auto& s : heard_) result.text += (result.text.empty() ? "" : " ") + s.text;
    result.segments = heard_;
    result.language = "it";
    result.modelName = "fake";
    result.audioDuration = heard_.back().endTime;
    result.transcriptionDate = std::chrono::system_clock::now();
    return result;
  }

  std::vector<TranscriptionSegment> heard_;     // on the GUI thread
  std::shared_ptr<LiveTranscriptWords> words_;  // of the last live transcription begun
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::atomic<bool> workerEnds_{false}, lastWindow_{false};
  std::thread worker_;
  foundation::WorkerThreads labelling_;  // reads the recording back, as the service's speaker labelling does
};

}  // namespace Tonwick::fakes
