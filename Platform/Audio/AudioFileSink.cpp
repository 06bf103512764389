#include "Platform/Audio/AudioFileSink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "Platform/Audio/AudioFileBackend.hpp"
#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/UnfinishedFile.hpp"
#include "Platform/Audio/WriterExitHook.hpp"

namespace audio {

void AudioFileSink::validate(const AudioFileSpec& spec) {
  if (!Format::standard(spec.sampleRate, spec.channelCount).isValid()) {
    throw AudioFileError(AudioFileError::Kind::unsupported, 0,
                         "invalid audio file format: " + spec.description());
  }
  switch (spec.type) {
    case AudioFileType::wav:
      checkSndFileSpec(spec);
      break;
    case AudioFileType::flac:
      if (spec.encoding == SampleEncoding::float32) {
        throw AudioFileError(AudioFileError::Kind::unsupported, 0, "FLAC stores integer samples only");
      }
      spec.encoding == SampleEncoding::int32 ? checkFlacSpec(spec) : checkSndFileSpec(spec);
      break;
    case AudioFileType::m4a:
      checkAacSpec(spec);
      break;
  }
}

AudioFileSink::AudioFileSink(std::filesystem::path path, const AudioFileSpec& spec)
    : path_(std::move(path)),
      spec_(spec),
      processingFormat_(Format::standard(spec.sampleRate, spec.channelCount)) {
  validate(spec);
  switch (spec.type) {
    case AudioFileType::wav:
      backend_ = makeSndFileBackend(path_, spec);
      break;
    case AudioFileType::flac:
      backend_ = spec.encoding == SampleEncoding::int32 ? makeFlacBackend(path_, spec)
                                                        : makeSndFileBackend(path_, spec);
      break;
    case AudioFileType::m4a:
      backend_ = makeAacBackend(path_, spec);
      break;
  }
  // The file just created, held for its finishing after a failed close wherever it is moved: reached
  // through the writer's own descriptor (never by its name), and held by a path descriptor, which keeps
  // it open neither for reading nor for writing.
  if (const int written = backend_->descriptor(); written >= 0)
    file_ = ::open(("/proc/self/fd/" + std::to_string(written)).c_str(), O_PATH | O_CLOEXEC);
  if (struct stat st{}; file_ >= 0 ? ::fstat(file_, &st) == 0 : ::stat(path_.c_str(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  marker_ = std::make_unique<UnfinishedMarker>(path_);
  detail::registerOpenWriter(this);
}

AudioFileSink::~AudioFileSink() {
  // Leave the registry first, so the exit hook never reaches a sink being torn down.
  detail::unregisterOpenWriter(this);
  close();
  if (file_ >= 0) ::close(file_);
}

void AudioFileSink::write(const PCMBuffer& buffer) {
  const Format& format = buffer.format();
  if (format.sampleRate() != processingFormat_.sampleRate() ||
      format.channelCount() != processingFormat_.channelCount() || !format.isStandard()) {
    throw AudioFileError(
        AudioFileError::Kind::invalidBuffer, 0,
        "buffer " + format.description() + " does not match file " + processingFormat_.description());
  }
  std::lock_guard lock(mutex_);
  if (!backend_)
    throw AudioFileError(AudioFileError::Kind::notOpen, 0, "file is finished: " + path_.string());
  backend_->write(buffer);
  framesWritten_ += buffer.frameLength();
  sinceCheckpoint_ += buffer.frameLength();
  if (double(sinceCheckpoint_) >= spec_.sampleRate) {
    backend_->checkpoint();
    sinceCheckpoint_ = 0;
  }
}

namespace {

// Where the file held open as `fd` is now: the name the system gives it when that name leads to it, else
// nothing (it has no name left, or one this process cannot see).
std::optional<std::filesystem::path> nameOf(int fd) {
  std::error_code ec;
  const auto now = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  struct stat held {
  }, there{};
  if (ec || ::fstat(fd, &held) != 0 || held.st_nlink == 0 || ::lstat(now.c_str(), &there) != 0 ||
      there.st_dev != held.st_dev || there.st_ino != held.st_ino)
    return std::nullopt;
  return now;
}

}  // namespace

std::int32_t AudioFileSink::close() {
  std::unique_ptr<AudioFileBackend> backend;
  std::lock_guard lock(mutex_);
  backend = std::move(backend_);
  if (!backend) return 0;
  const std::int32_t status = backend->finish();
  backend.reset();
  // A file that could not be finished keeps its marker (held until finishAfterFailedClose() or the
  // sink goes): the next start finishes what it can.
  if (status == 0) {
    if (marker_) marker_->clear(file_ >= 0 ? nameOf(file_) : std::nullopt);
    marker_.reset();
    if (file_ >= 0) ::close(std::exchange(file_, -1));
  }
  return status;
}

FinishedFile AudioFileSink::finishAfterFailedClose() {
  std::lock_guard lock(mutex_);
  const bool held = marker_ && marker_->held();
  std::error_code ec;
  if (backend_ || (!held && std::filesystem::exists(UnfinishedMarker::markerPath(path_), ec))) {
    // Still being written, or another holds its marker (a start-up finishing it): not touched here.
    FinishedFile untouched;
    untouched.file = path_;
    untouched.outcome = FinishedFile::Outcome::notYet;
    untouched.problem = backend_ ? "it is still being written" : "another Tonwick is finishing it";
    return untouched;
  }
  struct stat st {};
  const bool atItsName =
      inode_ != 0 && ::stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  FinishedFile finished;
  const std::optional<std::filesystem::path> nameNow = file_ >= 0 ? nameOf(file_) : std::nullopt;
  if (file_ >= 0) {
    finished = finishUnfinishedFile(file_, atItsName ? path_ : nameNow.value_or(path_));
    ::close(std::exchange(file_, -1));
  } else {
    finished.file = path_;
    finished.outcome = FinishedFile::Outcome::notYet;
    finished.problem = "it could not be held open";
  }
  // The marker beside its first name leads the next start to whatever file has that name then: it stays
  // only for this file, there, when it could not be finished now.
  finished.markerKept = held && atItsName && finished.outcome == FinishedFile::Outcome::notYet;
  if (held && !finished.markerKept) marker_->clear(nameNow);
  marker_.reset();
  return finished;
}

bool AudioFileSink::isOpen() const {
  std::lock_guard lock(mutex_);
  return backend_ != nullptr;
}

std::int64_t AudioFileSink::framesWritten() const {
  std::lock_guard lock(mutex_);
  return framesWritten_;
}

}  // namespace audio
