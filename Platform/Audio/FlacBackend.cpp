// FLAC through libFLAC directly: used for 32-bit samples, which libsndfile cannot encode.
#include <FLAC/stream_encoder.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/Audio/AudioFileBackend.hpp"
#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/PosixFile.hpp"

namespace audio {
namespace {

// Gets the encoder's output and passes it to the PosixFile given as user data at init; a short
// write reports a fatal error, which makes the process or finish call fail.
FLAC__StreamEncoderWriteStatus writeCallback(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                             size_t bytes, uint32_t, uint32_t, void* user) {
  auto* file = static_cast<PosixFile*>(user);
  return file->write(buffer, bytes) == bytes ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                                             : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

// libFLAC seeks back when it finishes, to rewrite the header with the final length; a negative
// result from PosixFile::seek reports failure.
FLAC__StreamEncoderSeekStatus seekCallback(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* user) {
  return static_cast<PosixFile*>(user)->seek(std::int64_t(offset), SEEK_SET) < 0
             ? FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR
             : FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tellCallback(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* user) {
  // A negative position from PosixFile::tell is reported as an error rather than cast to an
  // unsigned offset.
  const std::int64_t position = static_cast<PosixFile*>(user)->tell();
  if (position < 0) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
  *offset = FLAC__uint64(position);
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

std::uint32_t bitsOf(SampleEncoding encoding) {
  switch (encoding) {
    case SampleEncoding::int16:
      return 16;
    case SampleEncoding::int24:
      return 24;
    case SampleEncoding::int32:
      return 32;
    case SampleEncoding::float32:
      // Zero marks float32 as a size FLAC cannot store; checkFlacSpec rejects it.
      return 0;
  }
  return 0;
}

struct EncoderDeleter {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};

class FlacBackend final : public AudioFileBackend {
 public:
  FlacBackend(const std::filesystem::path& path, const AudioFileSpec& spec)
      : path_(path), channels_(spec.channelCount) {
    // Checked before anything is created, so an unsupported spec leaves no file; it also
    // guarantees that bits_ is non-zero and the rate below is a whole number.
    checkFlacSpec(spec);
    bits_ = bitsOf(spec.encoding);
    // Exact, because checkFlacSpec accepts only whole rates up to FLAC's maximum.
    const auto rate = static_cast<std::uint32_t>(spec.sampleRate);
    encoder_.reset(FLAC__stream_encoder_new());
    if (!encoder_)
      throw AudioFileError(AudioFileError::Kind::configuration, ENOMEM, "cannot create FLAC encoder");
    // Level 1, as for 16/24-bit FLAC: far faster than the default for a few percent more bytes.
    bool ok = FLAC__stream_encoder_set_channels(encoder_.get(), channels_) &&
              FLAC__stream_encoder_set_bits_per_sample(encoder_.get(), bits_) &&
              FLAC__stream_encoder_set_sample_rate(encoder_.get(), rate) &&
              FLAC__stream_encoder_set_compression_level(encoder_.get(), 1);
    if (!ok)
      throw AudioFileError(AudioFileError::Kind::configuration, 0,
                           "FLAC encoder refused " + spec.description());

    // The file is created only after the encoder accepts its settings, so a refused configuration
    // leaves nothing on disk.
    createParentDirectory(path);
    file_ = std::make_unique<PosixFile>(path);
    const auto init = FLAC__stream_encoder_init_stream(encoder_.get(), writeCallback, seekCallback,
                                                       tellCallback, nullptr, file_.get());
    if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      // The file's errno is preferred when the stream could not start because of the file;
      // otherwise the init status code is reported.
      const int status = file_->lastError() ? file_->lastError() : int(init);
      encoder_.reset();
      // The descriptor is closed before unlink removes the half-started file, so a failed open
      // leaves no file behind.
      file_.reset();
      ::unlink(path_.c_str());
      throw AudioFileError(
          AudioFileError::Kind::configuration, status,
          std::string("cannot start FLAC encoder: ") + FLAC__StreamEncoderInitStatusString[init]);
    }
    // Holds one int32 plane per channel, reused and resized on each write.
    planes_.resize(channels_);
  }

  ~FlacBackend() override {
    // Finishes an unfinished file on destruction; the status is lost here, so callers that need it
    // call finish() first.
    if (encoder_) finish();
  }

  void write(const PCMBuffer& buffer) override {
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return;
    // For 16 bits the scale is 32768 and the top is 32767: a sample of 1.0 clamps to 32767 and
    // -1.0 gives -32768. For 32 bits, 1u << 31 still fits the unsigned shift.
    const double scale = double(1u << (bits_ - 1));  // full scale of the sample size
    const double top = scale - 1.0;
    std::vector<const FLAC__int32*> pointers(channels_);
    for (std::uint32_t c = 0; c < channels_; ++c) {
      planes_[c].resize(frames);
      const float* src = buffer.floatChannelData(c);
      FLAC__int32* dst = planes_[c].data();
      for (std::uint32_t i = 0; i < frames; ++i) {
        // Clamp in double: 1.0 * 2^31 does not fit an int32.
        const double v = std::clamp(double(src[i]) * scale, -scale, top);
        dst[i] = FLAC__int32(std::lrint(v));
      }
      pointers[c] = dst;
    }
    // A write error recorded by the file also counts as a failure, even when process returns true;
    // the errno comes from writeError, then lastError, then EIO.
    if (!FLAC__stream_encoder_process(encoder_.get(), pointers.data(), frames) || file_->writeError()) {
      const int error = file_->writeError()  ? file_->writeError()
                        : file_->lastError() ? file_->lastError()
                                             : EIO;
      throw AudioFileError(AudioFileError::Kind::write, error,
                           std::string("cannot write FLAC audio: ") +
                               FLAC__stream_encoder_get_resolved_state_string(encoder_.get()));
    }
  }

  // Every encoded frame has reached the file already; it decodes without the header's total.
  void checkpoint() override {
    // Only while encoding; after finish there is no encoder and nothing is synced.
    if (encoder_) file_->syncData();
  }

  std::int32_t finish() override {
    // encoder_ is null once finished, so a second call returns 0.
    if (!encoder_) return 0;
    int status = 0;
    // After a write that failed, libFLAC skips the header's length and still reports success: the file
    // is not finished (its last frame may be torn, its length unknown).
    if (!FLAC__stream_encoder_finish(encoder_.get())) status = file_->lastError() ? file_->lastError() : EIO;
    // A failed write earlier overrides the status, because libFLAC's finish can succeed without
    // having written the header's length.
    if (file_->writeError()) status = file_->writeError();
    encoder_.reset();
    // A close failure is reported only when nothing failed before it.
    if (!file_->close() && status == 0) status = file_->lastError();
    return status;
  }

  // Gives -1 when there is no file; AudioFileSink opens a path descriptor from this number.
  int descriptor() const override { return file_ ? file_->descriptor() : -1; }

 private:
  std::filesystem::path path_;
  std::uint32_t channels_;
  std::uint32_t bits_ = 0;
  std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder_;
  std::unique_ptr<PosixFile> file_;
  std::vector<std::vector<FLAC__int32>> planes_;
};

}  // namespace

void checkFlacSpec(const AudioFileSpec& spec) {
  // NaN fails the range test because comparisons with NaN are false; a rate such as 44100.5 fails
  // the whole-number test, and zero or too many channels are refused.
  if (bitsOf(spec.encoding) == 0 || !(spec.sampleRate >= 1 && spec.sampleRate <= FLAC__MAX_SAMPLE_RATE) ||
      double(std::uint32_t(spec.sampleRate)) != spec.sampleRate || spec.channelCount == 0 ||
      spec.channelCount > FLAC__MAX_CHANNELS) {
    throw AudioFileError(AudioFileError::Kind::unsupported, 0, "FLAC cannot store " + spec.description());
  }
}

std::unique_ptr<AudioFileBackend> makeFlacBackend(const std::filesystem::path& path,
                                                  const AudioFileSpec& spec) {
  return std::make_unique<FlacBackend>(path, spec);
}

}  // namespace audio
