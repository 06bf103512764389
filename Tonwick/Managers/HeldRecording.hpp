#pragma once
// A recording's audio file, held from its start to its end whatever the user does with it meanwhile: the
// one answer to "where is the recording now", which the stop, a quit and the exit work (a signal, exit() as
// when the display goes away) all ask, and which its transcript follows.
//
// Renamed or moved on its drive (the file, or its folder), it is found under the name it has now. With no
// name left (moved to another drive: a file manager copies, then removes the first name, so everything
// recorded after the copy is only in the file this process holds; or removed), the whole recording, once
// finished, is saved again as a new file beside its first name (in its folder made again, or in the
// default recordings folder when that is gone). That copy is made once, by whichever end comes first; the
// others wait for a copy under way and take its outcome.
//
// Thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Tonwick {

class HeldRecording {
 public:
  // Holds the file that has the name `made` now. `fallbackFolder`: where it is saved again when the
  // folders of its first name cannot be made again (the default recordings folder).
  HeldRecording(const std::filesystem::path& made, std::optional<std::filesystem::path> fallbackFolder);
  ~HeldRecording();
  HeldRecording(const HeldRecording&) = delete;
  HeldRecording& operator=(const HeldRecording&) = delete;

  // The name the recording was made under.
  const std::filesystem::path& made() const { return made_; }

  // Where the recording is now: `onDisk` while it has a name on a drive (its copy once made, else the file
  // held); `path`, that name when it can be told.
  struct Where {
    bool onDisk = false;
    std::optional<std::filesystem::path> path;
  };
  Where where() const;

  // The recording saved again.
  struct SavedAgain {
    std::optional<std::filesystem::path> file;  // the whole recording, saved again
    std::optional<std::filesystem::path> part;  // what could be copied, when the copy was cut short
    std::optional<double> partSeconds;          // the audio the part holds, once finished
    std::string problem;                        // why it could not be saved again whole
  };
  // Once the file is finished (`framesWritten` frames): when it has no name left, the copy, made by the
  // first call and waited for by the others; absent while it has a name (or holds nothing).
  std::shared_ptr<const SavedAgain> saveAgainIfUnnamed(std::int64_t framesWritten);

 private:
  const std::filesystem::path made_;
  const std::optional<std::filesystem::path> fallback_;
  int handle_ = -1;  // the file itself (a path descriptor)

  std::mutex copying_;  // held while the copy is made
  mutable std::mutex mutex_;
  std::shared_ptr<const SavedAgain> outcome_;
  int copyHandle_ = -1;  // the copy, once made whole
};

// "Tonwick Recordings" in the desktop's download folder, when there is one.
std::optional<std::filesystem::path> defaultRecordingsFolder();

// True when a file (or anything else) has the name.
bool nameTaken(const std::filesystem::path& file);

}  // namespace Tonwick
