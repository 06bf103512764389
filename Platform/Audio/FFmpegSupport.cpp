/*
 * Turns FFmpeg error codes into text and quiets FFmpeg's default logging.
 */
#include "Platform/Audio/FFmpegSupport.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <mutex>

namespace audio::ffmpeg {

std::string errorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

void quietLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Changes the level only while it is still FFmpeg's default (info), so a level chosen earlier
    // is kept.
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
  });
}

}  // namespace audio::ffmpeg
