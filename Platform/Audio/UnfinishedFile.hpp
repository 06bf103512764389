#pragma once
// Recordings whose writer never finished them (the process was killed, crashed, or the machine lost
// power, or the disk was full as it closed). While a file is written, a hidden marker beside it
// (".<name>.unfinished"; for a name too long for that, a shortened one that holds the file's name) is
// held locked; a clean finish removes it. What a marker outlives is finished later by
// finishUnfinishedFiles():
//   WAV  - the header's sizes are set to the audio the file holds (whole frames);
//   FLAC - the stream's total length is written into its header, a frame cut short is dropped;
//   M4A  - a fragment cut short at the end is dropped.
// Each of these files already plays up to the cut before it is finished; finishing makes every player
// see its true length. A file is changed only where the repair knows where its audio ends: a read that
// fails changes nothing (the marker stays, the next start tries again), and a layout the repair does not
// know as a writer's own (a tag editor's chunks or tags after the audio) is left as it is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace audio {

// The marker of a file being written. The constructor makes it already locked (it appears at its path
// only once it is locked, so a start-up scan never takes a marker whose writer is just starting; on a
// drive without nameless files or hard links it is locked the moment after it appears), or
// takes over one left by an earlier writer of the same file when no one holds it. clear() removes it,
// and only when this one holds it. Destroyed without clear(), the marker stays for
// finishUnfinishedFiles().
class UnfinishedMarker {
 public:
  // Never throws: a marker that cannot be made (a full disk) only costs the later finishing.
  explicit UnfinishedMarker(const std::filesystem::path& file);
  ~UnfinishedMarker();
  UnfinishedMarker(const UnfinishedMarker&) = delete;
  UnfinishedMarker& operator=(const UnfinishedMarker&) = delete;

  // True when this marker is made and locked by this object (false: it could not be made, or another
  // holds it: then it is never removed from here).
  bool held() const { return fd_ >= 0; }
  // `fileNow`: the file's name now, when it was moved meanwhile; the marker, which moved with it when its
  // folder did, is then looked for beside it.
  void clear(const std::optional<std::filesystem::path>& fileNow = std::nullopt);
  // ".<name>.unfinished" beside the file; for a name too long for that, a shortened name that ends in a
  // hash of the whole name.
  static std::filesystem::path markerPath(const std::filesystem::path& file);

 private:
  void takeOver();

  std::filesystem::path path_;
  int fd_ = -1;
};

struct FinishedFile {
  enum class Outcome {
    whole,       // nothing had to change
    repaired,    // its header was set or a torn end cut
    notYet,      // it could not be finished now (a read or write failed, it cannot be opened for
                 // writing): nothing was changed, its marker stays, the next start tries again
    leftAsItIs,  // its layout is not one the repair knows: nothing was changed
  };
  std::filesystem::path file;
  Outcome outcome = Outcome::whole;
  bool repaired = false;  // outcome == repaired
  bool readable = false;  // it opens and holds audio
  // The finishing's own walk through it (WAV chunks, FLAC frames decoded to the end, MPEG-4 boxes) found
  // not one frame of audio in what it keeps. A reader's length of 0 is no such proof (a FLAC header
  // without its length reads as 0).
  bool holdsNoAudio = false;
  // Its marker stays for the next start (set by AudioFileSink::finishAfterFailedClose only).
  bool markerKept = false;
  double seconds = 0;   // its audio's length after finishing
  std::string problem;  // why it could not be finished or was left as it is
  bool finished() const { return outcome == Outcome::whole || outcome == Outcome::repaired; }
};

// Finishes one file as above. Never throws.
FinishedFile finishUnfinishedFile(const std::filesystem::path& file);
// The same for the file held as `fd` (any descriptor of it, a path descriptor too), wherever its name is
// now: the file a writer created, not whatever holds its name. It is opened again through the
// descriptor. `name` is what the result calls it. Never throws.
FinishedFile finishUnfinishedFile(int fd, const std::filesystem::path& name);

// Finishes every file in `folder` (not in its subfolders) whose marker is left and not held by a
// writer that still runs. Each marker is removed once its file is finished or left as it is; the marker
// of a file that no longer exists is removed and no file is touched for it. One whose file could not be
// finished now (or whose file cannot be looked at) stays for the next start.
std::vector<FinishedFile> finishUnfinishedFiles(const std::filesystem::path& folder);

}  // namespace audio
