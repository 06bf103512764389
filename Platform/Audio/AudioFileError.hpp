#pragma once
// Failures of the audio file back-ends. `status` is the errno of a system failure (ENOSPC, EACCES, ...) or
// the library's own code; `what()` says what went wrong in words.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace audio {

class AudioFileError : public std::runtime_error {
 public:
  enum class Kind {
    unsupported,    // the encoder cannot produce this combination; nothing was touched on disk
    creation,       // the folder or the file could not be created
    configuration,  // the encoder refused its settings
    write,          // appending audio failed (disk full, I/O error)
    invalidBuffer,  // a buffer in another format than the file's
    notOpen,        // the file has been finished already
  };

  AudioFileError(Kind kind, std::int32_t status, const std::string& message)
      : std::runtime_error(message), kind_(kind), status_(status) {}

  Kind kind() const { return kind_; }
  std::int32_t status() const { return status_; }

 private:
  Kind kind_;
  std::int32_t status_;
};

}  // namespace audio
