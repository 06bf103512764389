// WAV (16/24-bit integer, 32-bit integer and float) and FLAC (16/24-bit) through libsndfile.
#include <sndfile.h>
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

// libsndfile reaches the disk through these so that a failing write keeps its errno.
sf_count_t vioLength(void* user) {
  return static_cast<PosixFile*>(user)->length();
}
sf_count_t vioSeek(sf_count_t offset, int whence, void* user) {
  return static_cast<PosixFile*>(user)->seek(offset, whence);
}
sf_count_t vioRead(void* ptr, sf_count_t count, void* user) {
  return sf_count_t(static_cast<PosixFile*>(user)->read(ptr, std::size_t(count)));
}
sf_count_t vioWrite(const void* ptr, sf_count_t count, void* user) {
  return sf_count_t(static_cast<PosixFile*>(user)->write(ptr, std::size_t(count)));
}
sf_count_t vioTell(void* user) {
  return static_cast<PosixFile*>(user)->tell();
}

int formatCode(const AudioFileSpec& spec) {
  int subtype = 0;
  switch (spec.encoding) {
    case SampleEncoding::int16:
      subtype = SF_FORMAT_PCM_16;
      break;
    case SampleEncoding::int24:
      subtype = SF_FORMAT_PCM_24;
      break;
    case SampleEncoding::int32:
      subtype = SF_FORMAT_PCM_32;
      break;
    case SampleEncoding::float32:
      subtype = SF_FORMAT_FLOAT;
      break;
  }
  return (spec.type == AudioFileType::flac ? SF_FORMAT_FLAC : SF_FORMAT_RF64) | subtype;
}

SF_INFO infoFor(const AudioFileSpec& spec) {
  SF_INFO info{};
  info.samplerate = int(spec.sampleRate);
  info.channels = int(spec.channelCount);
  info.format = formatCode(spec);
  return info;
}

class SndFileBackend final : public AudioFileBackend {
 public:
  SndFileBackend(const std::filesystem::path& path, const AudioFileSpec& spec)
      : path_(path), channels_(spec.channelCount), encoding_(spec.encoding) {
    checkSndFileSpec(spec);
    SF_INFO info = infoFor(spec);
    createParentDirectory(path);
    file_ = std::make_unique<PosixFile>(path);
    SF_VIRTUAL_IO io{vioLength, vioSeek, vioRead, vioWrite, vioTell};
    sndfile_ = sf_open_virtual(&io, SFM_WRITE, &info, file_.get());
    if (!sndfile_) {
      const int error = file_->lastError() ? file_->lastError() : sf_error(nullptr);
      const std::string text = sf_strerror(nullptr);
      discard();
      throw AudioFileError(AudioFileError::Kind::configuration, error,
                           "cannot start " + spec.description() + ": " + text);
    }
    // Samples beyond full scale clip instead of wrapping around.
    sf_command(sndfile_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_command(sndfile_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (spec.type == AudioFileType::flac) {
      // FLAC level 1: two to three times as fast as the default level 5 for about 5% more bytes, so
      // long recordings are written far faster than real time even on a busy machine.
      double level = 0.125;
      sf_command(sndfile_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    if (spec.type == AudioFileType::wav) {
      // Written as RF64 but stored as plain WAV unless it grows past the 4 GiB limit of WAV.
      sf_command(sndfile_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
      isWav_ = true;
    }
  }

  ~SndFileBackend() override {
    if (sndfile_) finish();
  }

  void write(const PCMBuffer& buffer) override {
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return;
    const std::size_t samples = std::size_t(frames) * channels_;
    sf_count_t written = 0;
    // Interleave and, for integer files, quantise here: one pass, clipped at full scale.
    switch (encoding_) {
      case SampleEncoding::float32:
        floats_.resize(samples);
        interleave(buffer, floats_.data(), [](float v) { return v; });
        written = sf_writef_float(sndfile_, floats_.data(), frames);
        break;
      case SampleEncoding::int16:
        shorts_.resize(samples);
        interleave(buffer, shorts_.data(),
                   [](float v) { return std::int16_t(std::lrintf(std::clamp(v, -1.0f, 1.0f) * 32767.0f)); });
        written = sf_writef_short(sndfile_, shorts_.data(), frames);
        break;
      case SampleEncoding::int24:
      case SampleEncoding::int32:
        ints_.resize(samples);
        // 2147483520 is the largest float below 2^31.
        interleave(buffer, ints_.data(), [](float v) {
          return std::int32_t(std::lrintf(std::clamp(v * 2147483648.0f, -2147483648.0f, 2147483520.0f)));
        });
        written = sf_writef_int(sndfile_, ints_.data(), frames);
        break;
    }
    if (written != sf_count_t(frames) || file_->writeError()) {
      const int error = file_->writeError()  ? file_->writeError()
                        : file_->lastError() ? file_->lastError()
                                             : EIO;
      throw AudioFileError(AudioFileError::Kind::write, error,
                           std::string("cannot write audio: ") + std::strerror(error));
    }
  }

  void checkpoint() override {
    if (!sndfile_) return;
    // The header's sizes follow the audio, so a file cut short by a crash still plays to its end. (A
    // FLAC stream needs nothing: its frames decode without the total in its header.)
    if (isWav_) sf_command(sndfile_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    file_->syncData();
  }

  std::int32_t finish() override {
    if (!sndfile_) return 0;
    const int failedBefore = file_->writeError();
    const int result = sf_close(sndfile_);
    sndfile_ = nullptr;
    int status = result == 0 ? 0 : (file_->lastError() ? file_->lastError() : EIO);
    // After a write that failed, libsndfile's FLAC encoder skips the header's length and sf_close still
    // reports success: the file is not finished. (A WAV header is set from the file's length at the close,
    // so a WAV is whole when its close succeeds.)
    if (file_->writeError() && (!isWav_ || !failedBefore)) status = file_->writeError();
    if (!file_->close() && status == 0) status = file_->lastError();
    return status;
  }

  int descriptor() const override { return file_ ? file_->descriptor() : -1; }

 private:
  template <typename T, typename Convert>
  void interleave(const PCMBuffer& buffer, T* out, Convert convert) const {
    const std::uint32_t frames = buffer.frameLength();
    for (std::uint32_t c = 0; c < channels_; ++c) {
      const float* src = buffer.floatChannelData(c);
      T* dst = out + c;
      for (std::uint32_t i = 0; i < frames; ++i) dst[std::size_t(i) * channels_] = convert(src[i]);
    }
  }

  void discard() {
    file_.reset();
    ::unlink(path_.c_str());
  }

  std::filesystem::path path_;
  std::uint32_t channels_;
  std::unique_ptr<PosixFile> file_;
  SNDFILE* sndfile_ = nullptr;
  SampleEncoding encoding_;
  std::vector<float> floats_;
  std::vector<std::int16_t> shorts_;
  std::vector<std::int32_t> ints_;
  bool isWav_ = false;
};

}  // namespace

void checkSndFileSpec(const AudioFileSpec& spec) {
  SF_INFO info = infoFor(spec);
  if (spec.sampleRate < 1 || spec.sampleRate > 2147483647.0 || double(info.samplerate) != spec.sampleRate ||
      spec.channelCount == 0 || spec.channelCount > 1024 || !sf_format_check(&info)) {
    throw AudioFileError(AudioFileError::Kind::unsupported, 0, "cannot write " + spec.description());
  }
}

std::unique_ptr<AudioFileBackend> makeSndFileBackend(const std::filesystem::path& path,
                                                     const AudioFileSpec& spec) {
  return std::make_unique<SndFileBackend>(path, spec);
}

}  // namespace audio
