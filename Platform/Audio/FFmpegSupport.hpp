#pragma once
// What the FFmpeg-based reader and writer share: owners for FFmpeg's objects, error texts, and keeping
// FFmpeg's informational chatter off the application's console.

// The AV* names are FFmpeg's own (libavcodec, libavformat), the library this reads and writes with.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <string>

namespace audio::ffmpeg {

struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// FFmpeg's text for an error code.
std::string errorText(int error);

// Lowers FFmpeg's log level to errors, once per process, unless someone already chose another level.
void quietLogs();

}  // namespace audio::ffmpeg
