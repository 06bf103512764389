#include "Tonwick/Managers/RecordingTranscript.hpp"

#include <cerrno>
#include <utility>

namespace Tonwick {

namespace fs = std::filesystem;

namespace {
constexpr int kNames = 1000;  // tried before giving up
}

RecordingTranscript::RecordingTranscript(fs::path audio) : audio_(std::move(audio)) {
  preferred_ = audio_;
  preferred_.replace_extension(".md");
}

fs::path RecordingTranscript::nameAt(int index) const {
  if (index == 0) return preferred_;
  const std::string stem = audio_.stem().string();
  return audio_.parent_path() /
         (stem + (index == 1 ? " (transcript)" : " (transcript " + std::to_string(index) + ")") + ".md");
}

void RecordingTranscript::follow(const fs::path& audio) {
  if (audio == audio_) return;
  audio_ = audio;
  preferred_ = audio_;
  preferred_.replace_extension(".md");
  index_ = 0;
}

RecordingTranscript::Written RecordingTranscript::write(std::string_view text) {
  Written written;
  for (int tried = 0; tried < kNames; ++tried) {
    const fs::path name = nameAt(index_);
    if (const auto identity =
            foundation::writeFileAtomicallyUnlessTaken(name, text, written_ ? &*written_ : nullptr)) {
      file_ = name;
      written_ = foundation::WrittenFile{*identity, std::string(text)};
      written.file = name;
      return written;
    }
    // Another file has the name (also one that was ours until someone changed it): it stays, and the
    // transcript goes on under the next free name.
    written.passedOver.push_back(name);
    file_.reset();
    written_.reset();
    ++index_;
  }
  throw foundation::FileError("no free name for the transcript beside \"" + audio_.string() + "\"", EEXIST);
}

}  // namespace Tonwick
