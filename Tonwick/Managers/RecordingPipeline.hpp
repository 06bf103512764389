#pragma once
// The path of one recording's buffers from the capture callbacks to the file: each buffer is copied
// and handed to a worker thread, brought to the file's rate and channel count, written through the
// writer (on its own serial queue), and then given to the live-transcription resampler. The delivering
// thread never waits for the disk, so no write ever runs on, or holds up, the GUI thread.
//
// Write failures are reported through `onWriteFailure` (on the worker thread): every failure, with
// `fatal` set once when they keep coming (a full disk), so the recording can be stopped. Console lines
// for failing writes are rate-limited.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Tonwick/Managers/BufferConformer.hpp"

namespace Tonwick {

class AudioFileWriter;
class TranscriptionServicing;

class RecordingPipeline {
 public:
  enum class Origin { capture, mixer };
  using FailureHandler = std::function<void(std::exception_ptr error, bool fatal)>;
  using ServiceProvider = std::function<std::shared_ptr<TranscriptionServicing>()>;

  // Consecutive failed writes after which the recording is given up.
  static constexpr int fatalFailureCount = 10;
  // Audio waiting for the disk beyond which new buffers are dropped (and count as failed writes).
  static constexpr double maxBacklogSeconds = 30.0;

  RecordingPipeline(std::shared_ptr<AudioFileWriter> writer, ServiceProvider service,
                    FailureHandler onWriteFailure);
  // Waits for what was handed on; the writer is left as it is.
  ~RecordingPipeline();
  RecordingPipeline(const RecordingPipeline&) = delete;
  RecordingPipeline& operator=(const RecordingPipeline&) = delete;

  // Any thread. Returns at once.
  void submit(const audio::PCMBuffer& buffer, Origin origin);

  // Waits until every buffer handed on so far is written, then closes the file. Returns the frames
  // written before the close. Idempotent; buffers handed on afterwards are dropped.
  std::int64_t finish();
  // The same without waiting: `done` runs on the worker thread with the frames written.
  void finishAsync(std::function<void(std::int64_t framesWritten)> done);

  const std::shared_ptr<AudioFileWriter>& writer() const { return writer_; }

 private:
  void process(const audio::PCMBuffer& buffer, Origin origin);
  std::int64_t closeOnWorker();
  void reportFailure(std::exception_ptr error, Origin origin);

  std::shared_ptr<AudioFileWriter> writer_;
  ServiceProvider service_;
  FailureHandler onWriteFailure_;
  BufferConformer conformer_;
  std::atomic<std::int64_t> backlogFrames_{0};
  std::atomic<bool> finished_{false};

  // Worker-only state.
  int consecutiveFailures_ = 0;
  bool reportedFatal_ = false;
  std::chrono::steady_clock::time_point lastFailureLine_{};
  int suppressedFailureLines_ = 0;
  bool reportedTranscriptionFailure_ = false;
  std::int64_t framesAtClose_ = -1;

  foundation::SerialQueue worker_{"com.tonwick.recording.buffers"};  // last: stops first
};

}  // namespace Tonwick
