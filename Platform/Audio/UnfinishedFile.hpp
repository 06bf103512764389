#pragma once
// Recordings whose writer never finished them (the process was killed, crashed, or the machine lost
// power). While a file is written, a hidden marker beside it (".<name>.unfinished") is held locked; a
// clean finish removes it. What a marker outlives is finished later by finishUnfinishedFiles():
//   WAV  - the header's sizes are set to the audio the file holds (whole frames);
//   FLAC - the stream's total length is written into its header, a frame cut short is dropped;
//   M4A  - a fragment cut short at the end is dropped.
// Each of these files already plays up to the cut before it is finished; finishing makes every player
// see its true length.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace audio {

// The marker of a file being written. Created (and locked) by the constructor; clear() removes it.
// Destroyed without clear(), the marker stays for finishUnfinishedFiles().
class UnfinishedMarker {
 public:
  // Never throws: a marker that cannot be made (a full disk) only costs the later finishing.
  explicit UnfinishedMarker(const std::filesystem::path& file);
  ~UnfinishedMarker();
  UnfinishedMarker(const UnfinishedMarker&) = delete;
  UnfinishedMarker& operator=(const UnfinishedMarker&) = delete;

  void clear();
  static std::filesystem::path markerPath(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

struct FinishedFile {
  std::filesystem::path file;
  bool repaired = false;  // something had to be set or cut (false: the file was whole already)
  bool readable = false;  // it opens and holds audio
  double seconds = 0;     // its audio's length after finishing
  std::string problem;    // why it could not be finished, when it could not
};

// Finishes one file as above. Never throws.
FinishedFile finishUnfinishedFile(const std::filesystem::path& file);

// Finishes every file in `folder` (not in its subfolders) whose marker is left and not held by a
// writer that still runs, and removes those markers (also those of files that are gone).
std::vector<FinishedFile> finishUnfinishedFiles(const std::filesystem::path& folder);

}  // namespace audio
