#pragma once
// The transcript beside one recording: "<name>.md" beside "<name>.<extension>". It only ever replaces a
// file it wrote itself and that still holds, byte for byte, what it wrote. When another file has
// the name (the user's own notes, placed there while the recording runs, or written over the transcript kept
// so far), that file is left as it is and the transcript goes to the first free "<name> (transcript).md",
// "<name> (transcript 2).md", ... beside it.
//
// Not thread-safe: one thread at a time uses it (the recording manager's transcript queue).

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"

namespace Tonwick {

class RecordingTranscript {
 public:
  explicit RecordingTranscript(std::filesystem::path audio);

  // The transcript's own name beside the audio: "Notes.flac" gives "Notes.md".
  const std::filesystem::path& preferredPath() const { return preferred_; }

  struct Written {
    std::filesystem::path file;
    // The names another file had, left as they are, since the last write.
    std::vector<std::filesystem::path> passedOver;
  };
  // Writes the text into the transcript's file: the one it wrote before, while that is unchanged, or a new
  // one under a free name. Throws foundation::FileError when the write fails.
  Written write(std::string_view text);

  // The audio now has the name `audio` (renamed, moved, saved again): the transcript goes beside it from
  // the next write on. The file it wrote stays its own wherever it is now: moved along with the audio (its
  // folder renamed), it is replaced there while unchanged; left behind, it stays as it is.
  void follow(const std::filesystem::path& audio);

  // The file it wrote last, if any.
  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  std::filesystem::path nameAt(int index) const;

  std::filesystem::path audio_;
  std::filesystem::path preferred_;
  int index_ = 0;  // of the name in use: 0 the preferred one, then the free names beside it
  std::optional<std::filesystem::path> file_;
  std::optional<foundation::WrittenFile> written_;  // the file as written, and its bytes
};

}  // namespace Tonwick
