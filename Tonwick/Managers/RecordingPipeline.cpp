/*
 * Moves each submitted buffer off the calling thread onto the serial worker, where it is conformed
 * to the writer's processing format, written, and then handed to the transcription resampler. Only
 * the backlog count and the finished flag are atomic, because submit runs on any thread; failure
 * counters and the close count are touched only by worker tasks. Closing also runs as a worker
 * task, so it follows every buffer queued before it.
 */
#include "Tonwick/Managers/RecordingPipeline.hpp"

#include "Platform/Foundation/ErrorDescription.hpp"
#include "Tonwick/Services/Audio/AudioFileWriter.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"
#include "Tonwick/Services/Transcription/TranscriptionServicing.hpp"

namespace Tonwick {

RecordingPipeline::RecordingPipeline(std::shared_ptr<AudioFileWriter> writer, ServiceProvider service,
                                     FailureHandler onWriteFailure)
    : writer_(std::move(writer)),
      service_(std::move(service)),
      onWriteFailure_(std::move(onWriteFailure)),
      conformer_(writer_->formatConfig().processingFormat()) {}

RecordingPipeline::~RecordingPipeline() {
  // Queued tasks capture this, so the empty sync waits until every earlier task has run before any
  // member goes away.
  worker_.sync([] {});
}

void RecordingPipeline::submit(const audio::PCMBuffer& buffer, Origin origin) {
  if (finished_.load()) return;
  const std::int64_t frames = buffer.frameLength();
  // A buffer reporting no rate is measured at 48000 Hz.
  const double rate = buffer.sampleRate() > 0 ? buffer.sampleRate() : 48000.0;
  // At 48000 Hz the limit is 30 × 48000 = 1,440,000 frames, so a 1024-frame buffer is refused once
  // 1,438,977 or more frames are waiting.
  if (backlogFrames_.load() + frames > static_cast<std::int64_t>(maxBacklogSeconds * rate)) {
    // The disk has fallen far behind; keep memory bounded and let the failure count decide.
    auto error = std::make_exception_ptr(std::runtime_error("The disk cannot keep up with the recording"));
    // The refusal is reported on the worker, so the failure counters are still touched only there.
    worker_.async([this, error, origin] { reportFailure(error, origin); });
    return;
  }
  backlogFrames_ += frames;
  // The task runs after submit has returned, so it works on its own copy.
  auto copy = std::make_shared<audio::PCMBuffer>(buffer);
  worker_.async([this, copy, origin] {
    // The frames leave the backlog even when process drops the buffer.
    backlogFrames_ -= copy->frameLength();
    process(*copy, origin);
  });
}

void RecordingPipeline::process(const audio::PCMBuffer& buffer, Origin origin) {
  // A buffer that arrives once the file is closed is neither written nor transcribed.
  if (framesAtClose_ >= 0 || !writer_->isOpen()) return;

  try {
    auto converted = conformer_.conform(buffer);
    if (!converted) throw FileWriterError::invalidBuffer();
    if (converted->frameLength() > 0) writer_->write(*converted);
    // Any successful write resets the count, so fatal needs ten failures in a row.
    consecutiveFailures_ = 0;
  } catch (...) {
    reportFailure(std::current_exception(), origin);
  }

  // Nothing the transcription side throws may end this thread (and with it the process and the file).
  try {
    // The provider is asked on every buffer; a missing provider or a null service skips
    // transcription. The resampler gets the buffer as delivered, not the conformed one.
    if (auto service = service_ ? service_() : nullptr) {
      auto& resampler = service->audioResampler();
      resampler.configureInputFormat(buffer.format());
      resampler.receiveBuffer(buffer);
    }
  } catch (...) {
    // Only the first transcription failure is printed.
    if (!reportedTranscriptionFailure_) {
      Console::print("[Tonwick] Live transcription input failed: " +
                     foundation::describeError(std::current_exception()));
      reportedTranscriptionFailure_ = true;
    }
  }
}

void RecordingPipeline::reportFailure(std::exception_ptr error, Origin origin) {
  ++consecutiveFailures_;
  const auto now = std::chrono::steady_clock::now();
  // A zero time point means no line was printed yet, so the first failure always prints. Failures
  // at 0 s, 0.3 s, 0.6 s and 1.1 s print at 0 s and at 1.1 s, the latter noting 2 more.
  if (lastFailureLine_ == std::chrono::steady_clock::time_point{} ||
      now - lastFailureLine_ >= std::chrono::seconds(1)) {
    std::string line =
        origin == Origin::mixer ? "[Tonwick] Mixed buffer write error: " : "[Tonwick] Write error: ";
    line += foundation::describeError(error);
    if (suppressedFailureLines_ > 0)
      line += " (" + std::to_string(suppressedFailureLines_) + " more since the last report)";
    Console::print(line);
    lastFailureLine_ = now;
    suppressedFailureLines_ = 0;
  } else {
    ++suppressedFailureLines_;
  }
  // fatal is true for exactly one call, the tenth consecutive failure; every later call passes
  // false.
  const bool fatal = !reportedFatal_ && consecutiveFailures_ >= fatalFailureCount;
  if (fatal) reportedFatal_ = true;
  if (onWriteFailure_) onWriteFailure_(error, fatal);
}

std::int64_t RecordingPipeline::closeOnWorker() {
  // Only the first call records the count and closes; later calls return the stored count.
  if (framesAtClose_ < 0) {
    framesAtClose_ = writer_->samplesWritten();
    writer_->close();
  }
  return framesAtClose_;
}

std::int64_t RecordingPipeline::finish() {
  // Set before queuing, so new submits are dropped at once, while buffers already queued still run
  // before the close.
  finished_ = true;
  return worker_.sync([this] { return closeOnWorker(); });
}

void RecordingPipeline::finishAsync(std::function<void(std::int64_t)> done) {
  finished_ = true;
  worker_.async([this, done = std::move(done)] { done(closeOnWorker()); });
}

}  // namespace Tonwick
