/*
 * Opens an audio file with FFmpeg, decodes its best audio stream and hands out non-interleaved
 * float32 frames at the stream's own rate and channel count. openFile builds an Impl holding the
 * demuxer, the decoder, a swresample converter to planar float and a per-channel pending queue;
 * FLAC deeper than 24 bits is decoded by libFLAC through FlacSource, which writes into the same
 * queue. read copies from the queue and calls decodeMore whenever the queue is empty or a seek
 * still has frames to drop, so position advances only by frames delivered. setFramePosition moves
 * within the queue, seeks by timestamp and lets the next decoded frame set the skip, or reopens
 * the file and skips from the start.
 */
#include "Platform/Audio/AudioFileReader.hpp"

#include "Platform/Audio/FFmpegSupport.hpp"

// The AV* names are FFmpeg's own (libavcodec, libavformat), the library this reads and writes with.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace audio {
namespace {

using ffmpeg::CodecContextDeleter;
using ffmpeg::FrameDeleter;
using ffmpeg::PacketDeleter;

// Deleters for Impl's unique_ptrs; avformat_close_input and swr_free take the address of the
// pointer, as their APIs require.
struct FormatDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

using Kind = AudioFileReaderError::Kind;

// 32-bit FLAC, which this FFmpeg cannot decode, goes through libFLAC.
class FlacSource {
 public:
  // Writes into the caller's pending vectors by reference, so it must not outlive them; Impl owns
  // both. A failed init deletes the decoder before throwing, since the destructor will not run.
  FlacSource(const std::filesystem::path& path, std::vector<std::vector<float>>& pending)
      : path_(path), pending_(pending) {
    decoder_ = FLAC__stream_decoder_new();
    if (!decoder_ || FLAC__stream_decoder_init_file(decoder_, path.c_str(), onWrite, nullptr, onError,
                                                    this) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      if (decoder_) FLAC__stream_decoder_delete(decoder_);
      throw AudioFileReaderError(Kind::unreadable, "cannot decode FLAC " + path.string());
    }
  }
  ~FlacSource() {
    FLAC__stream_decoder_finish(decoder_);
    FLAC__stream_decoder_delete(decoder_);
  }
  FlacSource(const FlacSource&) = delete;
  FlacSource& operator=(const FlacSource&) = delete;

  // Decodes one frame into `pending`; false at the end. A damaged frame is skipped (the decoder finds
  // the next one); a file that cannot be read further is an error.
  bool decodeMore() {
    // One process_single call may handle a metadata block and add no samples, so the loop repeats
    // until the pending length grows or the stream ends.
    while (true) {
      const std::size_t before = pending_.empty() ? 0 : pending_[0].size();
      if (!FLAC__stream_decoder_process_single(decoder_)) {
        const auto state = FLAC__stream_decoder_get_state(decoder_);
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM) return false;
        throw AudioFileReaderError(
            Kind::unreadable, "cannot read " + path_.string() + ": " + FLAC__StreamDecoderStateString[state]);
      }
      // The call that reaches the end may still have delivered a last frame; it reports true only
      // if samples were added.
      if (FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM) {
        return pending_[0].size() > before;
      }
      if (pending_[0].size() > before) return true;
    }
  }

  // The frame number is an absolute sample position per channel, as libFLAC counts it.
  bool seek(std::int64_t frame) { return FLAC__stream_decoder_seek_absolute(decoder_, FLAC__uint64(frame)); }

 private:
  static FLAC__StreamDecoderWriteStatus onWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[], void* user) {
    auto* self = static_cast<FlacSource*>(user);
    // Integer samples are scaled into [-1, 1): at 32 bits the scale is 1/2^31, so 2^31 − 1 maps to
    // just under 1.0.
    const double scale = 1.0 / double(1ull << (frame->header.bits_per_sample - 1));
    const unsigned n = frame->header.blocksize;
    for (std::size_t c = 0; c < self->pending_.size() && c < frame->header.channels; ++c) {
      auto& out = self->pending_[c];
      const std::size_t start = out.size();
      out.resize(start + n);
      for (unsigned i = 0; i < n; ++i) out[start + i] = float(double(buffer[c][i]) * scale);
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  // Nothing is recorded here; decodeMore judges failure by the decoder state after each
  // process_single.
  static void onError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

  std::filesystem::path path_;
  FLAC__StreamDecoder* decoder_ = nullptr;
  std::vector<std::vector<float>>& pending_;
};

}  // namespace

// All of a reader's state in one object, so setFramePosition can reopen a file by replacing the
// whole Impl.
struct AudioFileReader::Impl {
  std::filesystem::path path;
  std::unique_ptr<AVFormatContext, FormatDeleter> format;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> codec;
  std::unique_ptr<AVFrame, FrameDeleter> frame;
  std::unique_ptr<AVPacket, PacketDeleter> packet;
  std::unique_ptr<SwrContext, SwrDeleter> swr;
  AVStream* stream = nullptr;
  Format processingFormat;
  std::int64_t length = 0;
  std::int64_t position = 0;  // frame index of the next frame read() returns
  std::string codecName;
  int bits = 0;
  bool endOfFile = false;  // demuxer exhausted and decoder flushed
  // Set once a null packet has been sent to drain the decoder; an EAGAIN after that means no more
  // frames will come.
  bool sentFlush = false;
  // Damage the demuxer reported and moved past: where, and how often.
  static constexpr int maxDamagedPackets = 1000;
  // Byte offset of the last damage skipped: only damage further on counts, so a demuxer failing at
  // one spot ends in an error, not a loop.
  std::int64_t damagedAt = -1;
  int damagedPackets = 0;
  // Decoded frames not yet handed out: one vector per channel, from `pendingOffset`.
  std::vector<std::vector<float>> pending;
  std::size_t pendingOffset = 0;
  // Frames still to drop after a seek before reaching `position`.
  std::int64_t skip = 0;
  // After a timestamp seek: the frame wanted; the next decoded frame's timestamp sets `skip`.
  std::int64_t resyncTarget = -1;

  std::size_t pendingFrames() const { return pending.empty() ? 0 : pending[0].size() - pendingOffset; }

  std::unique_ptr<FlacSource> flac;
  // Stop at the declared length: lossy decoders pad the last frame.
  bool trimToLength = false;
  // What the converter takes in: the stream's opening layout, sample format and rate.
  int converterChannels = 0;
  int converterFormat = AV_SAMPLE_FMT_NONE;
  int converterRate = 0;

  // A chained or damaged stream may change its channels, sample format or rate midway: the converter
  // is made anew for such a frame (to the file's opening format), so it never reads planes the frame
  // does not have. False when no converter fits.
  bool fitConverter() {
    // An unchanged shape reuses the converter; a frame that switches, say, from 44100 to 48000 Hz
    // gets a new one that still outputs the file's opening rate and channel count.
    const int inChannels = frame->ch_layout.nb_channels;
    if (inChannels == converterChannels && frame->format == converterFormat &&
        frame->sample_rate == converterRate)
      return true;
    if (inChannels <= 0 || frame->sample_rate <= 0 || frame->format < 0) return false;
    AVChannelLayout in{}, out{};
    // An unspecified order gets the default layout for its channel count, so swresample has a
    // layout to map from.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&in, inChannels);
    } else if (av_channel_layout_copy(&in, &frame->ch_layout) < 0) {
      return false;
    }
    av_channel_layout_default(&out, int(processingFormat.channelCount()));
    SwrContext* fresh = nullptr;
    const int r = swr_alloc_set_opts2(&fresh, &out, AV_SAMPLE_FMT_FLTP, int(processingFormat.sampleRate()),
                                      &in, AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    // On failure the current converter is kept and false is returned; appendFrame then throws.
    if (r < 0 || !fresh || swr_init(fresh) < 0) {
      swr_free(&fresh);
      return false;
    }
    // The shape is recorded only once the new converter is in place.
    swr.reset(fresh);
    converterChannels = inChannels;
    converterFormat = frame->format;
    converterRate = frame->sample_rate;
    return true;
  }

  // Decodes the next frame into `pending`; false at the end of the stream.
  bool decodeMore() {
    // FLAC path: the queue is compacted only once fully consumed, libFLAC then appends one frame,
    // and any skip left from a seek is taken from its front.
    if (flac) {
      if (pendingOffset > 0 && pendingFrames() == 0) {
        for (auto& p : pending) p.clear();
        pendingOffset = 0;
      }
      if (endOfFile || !flac->decodeMore()) {
        endOfFile = true;
        return false;
      }
      if (skip > 0) {
        const auto drop = std::min<std::int64_t>(skip, std::int64_t(pendingFrames()));
        pendingOffset += std::size_t(drop);
        skip -= drop;
      }
      return true;
    }
    while (!endOfFile) {
      // Decoded frames are taken first; a packet is read only when the decoder answers EAGAIN.
      int r = avcodec_receive_frame(codec.get(), frame.get());
      if (r == 0) {
        appendFrame();
        av_frame_unref(frame.get());
        return true;
      }
      if (r == AVERROR_EOF) {
        endOfFile = true;
        return false;
      }
      if (r == AVERROR_INVALIDDATA) continue;  // a damaged frame is skipped
      if (r != AVERROR(EAGAIN))
        throw AudioFileReaderError(Kind::decodeFailed,
                                   "cannot decode " + path.string() + ": " + ffmpeg::errorText(r));
      // After the flush packet, EAGAIN means the decoder has nothing left.
      if (sentFlush) {
        endOfFile = true;
        return false;
      }
      r = av_read_frame(format.get(), packet.get());
      if (r < 0) {
        // The end, or a stretch of damage the demuxer moved past (it reads on from there). Anything else,
        // and an end that a failed read brought about, is an error: never a file taken as shorter than it
        // is without a word.
        const int ioError = format->pb ? format->pb->error : 0;
        // An end of file caused by an I/O error is replaced by that error, so it is thrown rather
        // than taken for the end.
        if (r == AVERROR_EOF && ioError < 0 && ioError != AVERROR_EOF) r = ioError;
        if (r == AVERROR_INVALIDDATA && format->pb) {
          const std::int64_t at = avio_tell(format->pb);
          // E.g. damage at byte 5000 and then at 9000 is skipped twice; damage again at 9000, or a
          // stretch past the 1000th, falls through to the throw.
          if (at > damagedAt && ++damagedPackets <= maxDamagedPackets) {
            damagedAt = at;
            continue;
          }
        }
        if (r != AVERROR_EOF)
          throw AudioFileReaderError(Kind::unreadable,
                                     "cannot read " + path.string() + ": " + ffmpeg::errorText(r));
        // At the true end a null packet puts the decoder into draining; the loop then collects its
        // last frames until AVERROR_EOF.
        avcodec_send_packet(codec.get(), nullptr);
        sentFlush = true;
        continue;
      }
      // Packets of other streams are not sent to the decoder; each packet is unreferenced before
      // the next av_read_frame reuses it.
      if (packet->stream_index == stream->index) {
        r = avcodec_send_packet(codec.get(), packet.get());
        // A damaged packet is skipped; the decoder resynchronises on the next one.
        if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
          av_packet_unref(packet.get());
          throw AudioFileReaderError(Kind::decodeFailed,
                                     "cannot decode " + path.string() + ": " + ffmpeg::errorText(r));
        }
      }
      av_packet_unref(packet.get());
    }
    return false;
  }

  void appendFrame() {
    const int channels = int(processingFormat.channelCount());
    const int frames = frame->nb_samples;
    // A frame without samples adds nothing and leaves resyncTarget for the next one.
    if (frames <= 0) return;
    if (!fitConverter())
      throw AudioFileReaderError(Kind::decodeFailed, "cannot convert samples of " + path.string());
    // First frame after a timestamp seek: its start in frames, counted from the stream start,
    // decides how many to drop; e.g. target 200000 and a frame starting at 154000 give skip 46000,
    // and a frame starting past the target gives 0.
    if (resyncTarget >= 0) {
      const std::int64_t ts = frame->best_effort_timestamp;
      const std::int64_t origin = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
      const std::int64_t first = ts == AV_NOPTS_VALUE
                                     ? 0
                                     : av_rescale_q(ts - origin, stream->time_base,
                                                    AVRational{1, processingFormat.sampleRate() > 0
                                                                      ? int(processingFormat.sampleRate())
                                                                      : 1});
      skip = std::max<std::int64_t>(resyncTarget - first, 0);
      resyncTarget = -1;
    }
    // Compacting only when everything is consumed keeps pendingOffset valid for frames still to be
    // read.
    if (pendingOffset > 0 && pendingFrames() == 0) {
      for (auto& p : pending) p.clear();
      pendingOffset = 0;
    }
    const std::size_t start = pending[0].size();
    // More than the frame's length only after a change of rate midway.
    const int room = std::max(frames, swr_get_out_samples(swr.get(), frames));
    for (auto& p : pending) p.resize(start + std::size_t(room));
    std::vector<std::uint8_t*> out(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c)
      out[std::size_t(c)] = reinterpret_cast<std::uint8_t*>(pending[std::size_t(c)].data() + start);
    const int converted = swr_convert(swr.get(), out.data(), room,
                                      const_cast<const std::uint8_t**>(frame->extended_data), frames);
    if (converted < 0)
      throw AudioFileReaderError(Kind::decodeFailed, "cannot convert samples of " + path.string());
    for (auto& p : pending) p.resize(start + std::size_t(converted));
    // Drop what lies before the position a seek asked for.
    if (skip > 0) {
      const auto drop = std::min<std::int64_t>(skip, std::int64_t(pendingFrames()));
      pendingOffset += std::size_t(drop);
      skip -= drop;
    }
  }
};

namespace {
std::unique_ptr<AudioFileReader::Impl> openFile(const std::filesystem::path& path);
}

// Construction delegates to openFile, which setFramePosition also uses to reopen.
AudioFileReader::AudioFileReader(const std::filesystem::path& path) : impl_(openFile(path)) {}

namespace {
// Builds a fresh Impl; on any throw the unique_ptrs release whatever was opened so far.
std::unique_ptr<AudioFileReader::Impl> openFile(const std::filesystem::path& path) {
  auto impl = std::make_unique<AudioFileReader::Impl>();
  AudioFileReader::Impl& d = *impl;
  d.path = path;
  std::error_code ec;
  // With an error_code, a missing or inaccessible path yields false instead of a filesystem
  // exception, and is reported as notFound.
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw AudioFileReaderError(Kind::notFound, "no audio file at " + path.string());
  }
  ffmpeg::quietLogs();
  AVFormatContext* raw = nullptr;
  if (int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); r < 0) {
    throw AudioFileReaderError(Kind::unreadable,
                               "cannot open " + path.string() + ": " + ffmpeg::errorText(r));
  }
  d.format.reset(raw);
  if (int r = avformat_find_stream_info(raw, nullptr); r < 0) {
    throw AudioFileReaderError(Kind::unreadable,
                               "cannot read " + path.string() + ": " + ffmpeg::errorText(r));
  }
  const AVCodec* decoder = nullptr;
  const int index = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (index < 0 || !decoder) throw AudioFileReaderError(Kind::noAudio, "no audio stream in " + path.string());
  d.stream = raw->streams[index];
  // Other streams are discarded so the demuxer does not return their packets.
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    if (int(i) != index) raw->streams[i]->discard = AVDISCARD_ALL;
  }
  d.codec.reset(avcodec_alloc_context3(decoder));
  if (!d.codec || avcodec_parameters_to_context(d.codec.get(), d.stream->codecpar) < 0) {
    throw AudioFileReaderError(Kind::unreadable, "cannot set up decoder for " + path.string());
  }
  d.codec->thread_count = 1;
  if (int r = avcodec_open2(d.codec.get(), decoder, nullptr); r < 0) {
    throw AudioFileReaderError(Kind::unreadable,
                               "cannot decode " + path.string() + ": " + ffmpeg::errorText(r));
  }
  const int rate = d.codec->sample_rate;
  const int channels = d.codec->ch_layout.nb_channels;
  if (rate <= 0 || channels <= 0)
    throw AudioFileReaderError(Kind::noAudio, "no audio format in " + path.string());
  // Output is planar float at the codec's own rate and channel count; nothing is resampled at
  // open.
  d.processingFormat = Format::standard(rate, std::uint32_t(channels));
  d.codecName = decoder->name;
  // bits stays nonzero only for lossless codecs, PCM and FLAC; it selects timestamp seeking, rules
  // out trimming, and above 24 bits with FLAC picks libFLAC.
  d.bits = d.stream->codecpar->bits_per_raw_sample > 0 ? d.stream->codecpar->bits_per_raw_sample
                                                       : d.stream->codecpar->bits_per_coded_sample;
  // The empty branch keeps bits for these codecs; every other codec reports 0.
  if (decoder->capabilities & AV_CODEC_CAP_LOSSLESS || d.codecName.rfind("pcm_", 0) == 0 ||
      d.codecName == "flac") {
  } else {
    d.bits = 0;
  }

  // Sample-format conversion only: same rate, same channels in the same order.
  AVChannelLayout layout{};
  if (d.codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&layout, channels);
  } else {
    av_channel_layout_copy(&layout, &d.codec->ch_layout);
  }
  SwrContext* swr = nullptr;
  // Same layout and rate on both sides, so this converter only changes the sample format to planar
  // float.
  int r = swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLTP, rate, &layout, d.codec->sample_fmt, rate, 0,
                              nullptr);
  av_channel_layout_uninit(&layout);
  if (r < 0 || !swr || swr_init(swr) < 0) {
    swr_free(&swr);
    throw AudioFileReaderError(Kind::unreadable, "cannot convert samples of " + path.string());
  }
  d.swr.reset(swr);
  d.converterChannels = channels;
  d.converterFormat = d.codec->sample_fmt;
  d.converterRate = rate;
  d.frame.reset(av_frame_alloc());
  d.packet.reset(av_packet_alloc());
  d.pending.resize(std::size_t(channels));

  // FLAC above 24 bits is decoded through libFLAC; the FFmpeg objects stay for the stream
  // information.
  if (d.codec->codec_id == AV_CODEC_ID_FLAC && d.bits > 24)
    d.flac = std::make_unique<FlacSource>(path, d.pending);
  if (d.stream->duration != AV_NOPTS_VALUE && d.stream->duration > 0) {
    // Trimming is used only for lossy streams whose duration was not estimated from the bitrate.
    d.trimToLength = d.bits == 0 && raw->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
    // E.g. a duration of 441000 in a 1/44100 time base at 44100 Hz is 441000 frames; a start_time
    // of -1024 then brings it to 439976.
    d.length = av_rescale_q(d.stream->duration, d.stream->time_base, AVRational{1, rate});
    // An encoder delay recorded by the container is not part of the audio.
    if (d.stream->start_time != AV_NOPTS_VALUE && d.stream->start_time < 0) {
      d.length += av_rescale_q(d.stream->start_time, d.stream->time_base, AVRational{1, rate});
    }
  } else if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0) {
    // Otherwise the container duration, in AV_TIME_BASE (microsecond) units: 10 s at 48000 Hz
    // gives 480000 frames.
    d.length = av_rescale(raw->duration, rate, AV_TIME_BASE);
  }
  return impl;
}
}  // namespace

AudioFileReader::~AudioFileReader() = default;
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;

const std::filesystem::path& AudioFileReader::path() const {
  return impl_->path;
}
const Format& AudioFileReader::processingFormat() const {
  return impl_->processingFormat;
}
std::int64_t AudioFileReader::length() const {
  return impl_->length;
}
double AudioFileReader::duration() const {
  // Length in seconds at the processing rate, which openFile requires to be positive.
  return double(impl_->length) / impl_->processingFormat.sampleRate();
}
std::int64_t AudioFileReader::framePosition() const {
  return impl_->position;
}
const std::string& AudioFileReader::codecName() const {
  return impl_->codecName;
}
int AudioFileReader::bitsPerSample() const {
  return impl_->bits;
}

void AudioFileReader::setFramePosition(std::int64_t frame) {
  Impl& d = *impl_;
  // Negative targets clamp to 0; asking for the current position does nothing.
  frame = std::max<std::int64_t>(frame, 0);
  if (frame == d.position) return;
  // Forward within what is decoded already: just move along.
  if (frame > d.position && d.skip == 0 && std::int64_t(d.pendingFrames()) >= frame - d.position) {
    d.pendingOffset += std::size_t(frame - d.position);
    d.position = frame;
    return;
  }
  if (d.flac) {
    for (auto& p : d.pending) p.clear();
    d.pendingOffset = 0;
    d.endOfFile = false;
    d.skip = 0;
    // A target at or past the length, or a failed seek, leaves the reader at end of file, with
    // position still set as asked.
    if (frame >= d.length || !d.flac->seek(frame)) {
      d.endOfFile = true;
    }
    d.position = frame;
    return;
  }
  const int rate = int(d.processingFormat.sampleRate());
  bool seeked = false;
  // Lossless streams carry exact timestamps: seek near the target and count from the first decoded frame.
  // Lossy codecs (priming, pre-roll) restart from the top and decode forward, which is always exact.
  if (d.bits > 0 && frame > rate) {
    const std::int64_t target = av_rescale_q(frame - rate, AVRational{1, rate}, d.stream->time_base);
    seeked = av_seek_frame(d.format.get(), d.stream->index, target, AVSEEK_FLAG_BACKWARD) >= 0;
  }
  if (!seeked) {
    // Opening afresh is the one way every demuxer replays its start exactly (encoder priming included).
    auto fresh = openFile(d.path);
    fresh->skip = frame;
    fresh->position = frame;
    impl_ = std::move(fresh);
    return;
  }
  // Decoder state belongs to the old place; resyncTarget makes appendFrame compute the skip from
  // the next frame's timestamp.
  avcodec_flush_buffers(d.codec.get());
  d.endOfFile = d.sentFlush = false;
  for (auto& p : d.pending) p.clear();
  d.pendingOffset = 0;
  d.resyncTarget = frame;
  d.skip = 0;
  d.position = frame;
}

std::uint32_t AudioFileReader::read(PCMBuffer& buffer, std::optional<std::uint32_t> frameCount) {
  Impl& d = *impl_;
  if (!(buffer.format() == d.processingFormat)) {
    throw AudioFileReaderError(
        Kind::invalidBuffer,
        "buffer " + buffer.format().description() + " does not match " + d.processingFormat.description());
  }
  // wanted is the smaller of the capacity and the count asked for; with trimming it also stops at
  // length, e.g. length 1000 and position 900 with 4096 wanted give 100.
  std::uint32_t wanted = std::min(buffer.frameCapacity(), frameCount.value_or(buffer.frameCapacity()));
  if (d.trimToLength) wanted = std::uint32_t(std::clamp<std::int64_t>(d.length - d.position, 0, wanted));
  std::uint32_t filled = 0;
  while (filled < wanted) {
    // While a skip is outstanding, queued frames lie before position, so decoding continues (which
    // drops them) instead of copying.
    if (d.pendingFrames() == 0 || d.skip > 0) {
      if (!d.decodeMore()) break;
      continue;
    }
    const auto n = std::uint32_t(std::min<std::size_t>(d.pendingFrames(), wanted - filled));
    for (std::uint32_t c = 0; c < d.processingFormat.channelCount(); ++c) {
      std::memcpy(buffer.floatChannelData(c) + filled, d.pending[c].data() + d.pendingOffset,
                  n * sizeof(float));
    }
    d.pendingOffset += n;
    filled += n;
  }
  // Fewer frames than wanted means the end was reached; position moves by exactly what was filled.
  buffer.setFrameLength(filled);
  d.position += filled;
  return filled;
}

// Reads from the current position to the end in 65536-frame chunks, gathered per channel, then
// copies them into one buffer of the exact total.
PCMBuffer AudioFileReader::readAll() {
  std::vector<std::vector<float>> channels(impl_->processingFormat.channelCount());
  PCMBuffer chunk(impl_->processingFormat, 65536);
  while (read(chunk) > 0) {
    for (std::uint32_t c = 0; c < channels.size(); ++c) {
      channels[c].insert(channels[c].end(), chunk.floatChannelData(c),
                         chunk.floatChannelData(c) + chunk.frameLength());
    }
  }
  const std::size_t total = channels.empty() ? 0 : channels[0].size();
  if (total > UINT32_MAX) throw AudioFileReaderError(Kind::invalidBuffer, "file too long for one buffer");
  PCMBuffer all(impl_->processingFormat, std::uint32_t(total));
  all.setFrameLength(std::uint32_t(total));
  for (std::uint32_t c = 0; c < channels.size(); ++c)
    std::copy(channels[c].begin(), channels[c].end(), all.floatChannelData(c));
  return all;
}

}  // namespace audio
