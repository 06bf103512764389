// AAC-LC in a fragmented MPEG-4 audio file (.m4a) through FFmpeg's native encoder.
// The AV* names are FFmpeg's own (libavcodec, libavformat), the library this reads and writes with.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "Platform/Audio/AudioFileBackend.hpp"
#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/FFmpegSupport.hpp"
#include "Platform/Audio/PosixFile.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"

namespace audio {
namespace {

using ffmpeg::CodecContextDeleter;
using ffmpeg::FrameDeleter;
using ffmpeg::PacketDeleter;

// errno for system failures (AVERROR(ENOSPC) -> ENOSPC), FFmpeg's own code otherwise.
std::int32_t statusOf(int error) {
  const int e = AVUNERROR(error);
  return (e > 0 && e < 4096) ? e : error;
}

struct FifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
struct FormatContextDeleter {
  void operator()(AVFormatContext* f) const { avformat_free_context(f); }
};
struct IOContextDeleter {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// FFmpeg writes through our descriptor, so a full disk reports ENOSPC and the file can be synced.
int ioWrite(void* user, std::uint8_t* data, int size) {
  auto* file = static_cast<PosixFile*>(user);
  const std::size_t written = file->write(data, std::size_t(size));
  if (written != std::size_t(size)) return AVERROR(file->lastError() ? file->lastError() : EIO);
  return size;
}

std::int64_t ioSeek(void* user, std::int64_t offset, int whence) {
  auto* file = static_cast<PosixFile*>(user);
  if (whence & AVSEEK_SIZE) return file->length();
  const std::int64_t r = file->seek(offset, whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(file->lastError() ? file->lastError() : EIO) : r;
}

constexpr std::int64_t fragmentMicroseconds = 1'000'000;

class AacBackend final : public AudioFileBackend {
 public:
  AacBackend(const std::filesystem::path& path, const AudioFileSpec& spec)
      : path_(path), channels_(spec.channelCount) {
    checkAacSpec(spec);
    ffmpeg::quietLogs();
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    const int rate = int(spec.sampleRate);

    // Everything that can be refused is set up before the file exists.
    codec_.reset(avcodec_alloc_context3(codec));
    if (!codec_)
      throw AudioFileError(AudioFileError::Kind::configuration, ENOMEM, "cannot allocate AAC encoder");
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = rate;
    av_channel_layout_default(&codec_->ch_layout, int(channels_));
    codec_->time_base = AVRational{1, rate};
    codec_->thread_count = 1;
    // FFmpeg's default coder ("twoloop") is its highest-quality search; it is kept on purpose.
    if (spec.bitRate) {
      // A rate the encoder's setting cannot hold leaves it at its default.
      if (*spec.bitRate > 0 && *spec.bitRate <= std::numeric_limits<std::uint32_t>::max()) {
        codec_->bit_rate = *spec.bitRate;
      } else {
        foundation::Logger("Audio", "AacWriter")
            .notice("ignoring AAC bit rate " + std::to_string(*spec.bitRate));
      }
    }
    const AVOutputFormat* container = av_guess_format("ipod", nullptr, nullptr);
    if (!container)
      throw AudioFileError(AudioFileError::Kind::unsupported, 0, "no MPEG-4 audio muxer available");
    if (container->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int r = avcodec_open2(codec_.get(), codec, nullptr); r < 0) {
      throw AudioFileError(AudioFileError::Kind::configuration, statusOf(r),
                           "AAC encoder refused its settings: " + ffmpeg::errorText(r));
    }
    frameSize_ = codec_->frame_size > 0 ? codec_->frame_size : 1024;

    AVFormatContext* raw = nullptr;
    if (int r = avformat_alloc_output_context2(&raw, container, nullptr, path.c_str()); r < 0 || !raw) {
      throw AudioFileError(AudioFileError::Kind::configuration, statusOf(r),
                           "cannot set up MPEG-4 file: " + ffmpeg::errorText(r));
    }
    format_.reset(raw);
    stream_ = avformat_new_stream(format_.get(), nullptr);
    if (!stream_)
      throw AudioFileError(AudioFileError::Kind::configuration, ENOMEM, "cannot add audio stream");
    stream_->time_base = codec_->time_base;
    if (int r = avcodec_parameters_from_context(stream_->codecpar, codec_.get()); r < 0) {
      throw AudioFileError(AudioFileError::Kind::configuration, statusOf(r),
                           "cannot describe AAC stream: " + ffmpeg::errorText(r));
    }
    fifo_.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, int(channels_), frameSize_ * 4));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!fifo_ || !frame_ || !packet_)
      throw AudioFileError(AudioFileError::Kind::configuration, ENOMEM, "out of memory");

    createParentDirectory(path);
    file_ = std::make_unique<PosixFile>(path);  // replaces an existing file
    constexpr int ioBufferSize = 1 << 16;
    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    io_.reset(ioBuffer ? avio_alloc_context(ioBuffer, ioBufferSize, 1, file_.get(), nullptr, ioWrite, ioSeek)
                       : nullptr);
    if (!io_) {
      av_free(ioBuffer);
      discard();
      throw AudioFileError(AudioFileError::Kind::configuration, ENOMEM, "out of memory");
    }
    format_->pb = io_.get();
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // A fragmented file: the audio goes out in self-describing fragments of about a second, each on the
    // disk as soon as it is complete, so a full disk, a crash or a kill loses at most the last second
    // instead of the whole file (a plain MPEG-4 file has its index only at the end). The index of the
    // start (with the encoder's priming) waits for the first fragment; the base-offset form is the one
    // browsers and streaming players take.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+delay_moov+default_base_moof", 0);
    av_dict_set_int(&options, "frag_duration", fragmentMicroseconds, 0);
    const int header = avformat_write_header(format_.get(), &options);
    av_dict_free(&options);
    if (int r = header; r < 0) {
      discard();
      throw AudioFileError(AudioFileError::Kind::creation, statusOf(r),
                           "cannot start MPEG-4 file: " + ffmpeg::errorText(r));
    }
  }

  ~AacBackend() override {
    if (format_) finish();
  }

  void write(const PCMBuffer& buffer) override {
    const int frames = int(buffer.frameLength());
    if (frames == 0) return;
    if (failed_ != 0) throwWriteError(failed_);
    void* planes[2] = {const_cast<float*>(buffer.floatChannelData(0)),
                       const_cast<float*>(buffer.floatChannelData(channels_ > 1 ? 1 : 0))};
    const int before = av_audio_fifo_size(fifo_.get());
    if (av_audio_fifo_write(fifo_.get(), planes, frames) < frames) throwWriteError(AVERROR(ENOMEM));
    while (av_audio_fifo_size(fifo_.get()) >= frameSize_) {
      if (int r = encodeFromFifo(frameSize_); r < 0) {
        // Keep the count honest: drop what this buffer added that did not reach the encoder.
        const int extra = av_audio_fifo_size(fifo_.get()) - before;
        if (extra > 0) av_audio_fifo_drain(fifo_.get(), extra);
        throwWriteError(r);
      }
    }
  }

  // Each fragment is flushed as it is written (sendAndDrain); this puts it on the disk.
  void checkpoint() override {
    if (format_) file_->syncData();
  }

  std::int32_t finish() override {
    if (!format_) return 0;
    int result = 0;
    if (failed_ == 0) {
      const int rest = av_audio_fifo_size(fifo_.get());
      if (rest > 0) result = encodeFromFifo(rest);  // the encoder accepts a short last frame
      if (result >= 0) result = sendAndDrain(nullptr);
      if (result >= 0 || result == AVERROR_EOF) result = av_write_trailer(format_.get());
    } else {
      result = failed_;
      av_write_trailer(format_.get());
    }
    avio_flush(io_.get());
    if (result >= 0 && io_->error < 0) result = io_->error;
    format_.reset();
    io_.reset();
    codec_.reset();
    const bool closed = file_->close();
    if (result < 0) return statusOf(result);
    return closed ? 0 : file_->lastError();
  }

  int descriptor() const override { return file_ ? file_->descriptor() : -1; }

 private:
  void discard() {
    format_.reset();
    io_.reset();
    file_.reset();
    ::unlink(path_.c_str());
  }

  [[noreturn]] void throwWriteError(int error) {
    throw AudioFileError(AudioFileError::Kind::write, statusOf(error),
                         "cannot write AAC audio: " + ffmpeg::errorText(error));
  }

  int encodeFromFifo(int count) {
    frame_->nb_samples = count;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = codec_->sample_rate;
    av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
    if (int r = av_frame_get_buffer(frame_.get(), 0); r < 0) return r;
    if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), count) < count)
      return AVERROR(EIO);
    frame_->pts = nextPts_;
    nextPts_ += count;
    const int r = sendAndDrain(frame_.get());
    av_frame_unref(frame_.get());
    return r;
  }

  int sendAndDrain(AVFrame* frame) {
    int r = avcodec_send_frame(codec_.get(), frame);
    if (r < 0) return r;
    while (true) {
      r = avcodec_receive_packet(codec_.get(), packet_.get());
      if (r == AVERROR(EAGAIN)) return 0;
      if (r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      av_packet_rescale_ts(packet_.get(), codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      r = av_write_frame(format_.get(), packet_.get());
      av_packet_unref(packet_.get());
      // A fragment the muxer just completed goes to the file now, not when the I/O buffer fills.
      if (r >= 0) avio_flush(format_->pb);
      if (r >= 0 && format_->pb->error < 0) r = format_->pb->error;
      if (r < 0) {
        failed_ = r;
        return r;
      }
    }
  }

  std::filesystem::path path_;
  std::uint32_t channels_;
  int frameSize_ = 1024;
  std::int64_t nextPts_ = 0;
  int failed_ = 0;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> codec_;
  std::unique_ptr<PosixFile> file_;
  std::unique_ptr<AVIOContext, IOContextDeleter> io_;
  std::unique_ptr<AVFormatContext, FormatContextDeleter> format_;
  AVStream* stream_ = nullptr;
  std::unique_ptr<AVAudioFifo, FifoDeleter> fifo_;
  std::unique_ptr<AVFrame, FrameDeleter> frame_;
  std::unique_ptr<AVPacket, PacketDeleter> packet_;
};

}  // namespace

void checkAacSpec(const AudioFileSpec& spec) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) throw AudioFileError(AudioFileError::Kind::unsupported, 0, "no AAC encoder available");
  bool rateSupported = false;
  for (const int* r = codec->supported_samplerates; r && *r; ++r)
    rateSupported |= (double(*r) == spec.sampleRate);
  if (!rateSupported) {
    throw AudioFileError(AudioFileError::Kind::unsupported, 0,
                         "AAC cannot be written at " + foundation::formatDouble(spec.sampleRate) +
                             " Hz (the encoder takes 7350 to 96000 Hz)");
  }
  if (spec.channelCount < 1 || spec.channelCount > 2) {
    throw AudioFileError(AudioFileError::Kind::unsupported, 0, "AAC is written in mono or stereo only");
  }
}

std::unique_ptr<AudioFileBackend> makeAacBackend(const std::filesystem::path& path,
                                                 const AudioFileSpec& spec) {
  return std::make_unique<AacBackend>(path, spec);
}

}  // namespace audio
