#include "Platform/Audio/UnfinishedFile.hpp"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Platform/Audio/AudioFileReader.hpp"

namespace audio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view markerSuffix = ".unfinished";
constexpr std::size_t nameMax = 255;

std::string errorText(int error) {
  return std::strerror(error);
}

// A file opened for reading and writing in place. A read or write that fails keeps its errno.
class FileHandle {
 public:
  explicit FileHandle(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0) error_ = errno;
  }
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int error() const { return error_; }
  std::int64_t size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      error_ = errno;
      return -1;
    }
    return st.st_size;
  }
  // All of the bytes, or false: the callers read only within the file's size, so a read that ends
  // early is a failure too (the file changed under the repair), never its end.
  bool read(std::int64_t at, void* data, std::size_t bytes) {
    auto* p = static_cast<unsigned char*>(data);
    while (bytes > 0) {
      const ssize_t n = ::pread(fd_, p, bytes, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
        return false;
      }
      p += n;
      at += n;
      bytes -= std::size_t(n);
    }
    return true;
  }
  bool write(std::int64_t at, const void* data, std::size_t bytes) {
    const ssize_t n = ::pwrite(fd_, data, bytes, at);
    if (n == ssize_t(bytes)) return true;
    error_ = n < 0 ? errno : ENOSPC;
    return false;
  }
  bool truncate(std::int64_t size) {
    if (::ftruncate(fd_, size) == 0) return true;
    error_ = errno;
    return false;
  }
  bool sync() {
    if (::fsync(fd_) == 0) return true;
    error_ = errno;
    return false;
  }

 private:
  int fd_;
  int error_ = 0;
};

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) {
  return std::uint16_t(p[0] | p[1] << 8);
}
std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
         std::uint32_t(p[3]);
}
void putLe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void putLe64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
bool isChunkId(const unsigned char* p) {
  for (int i = 0; i < 4; ++i)
    if (p[i] < 0x20 || p[i] > 0x7e) return false;
  return true;
}

using Outcome = FinishedFile::Outcome;

// What a repair did or why it did nothing.
struct Repair {
  Outcome outcome = Outcome::whole;
  std::string problem;
  bool noAudio = false;  // its walk found not one frame of audio in what the file keeps
};

Repair repaired() {
  return {Outcome::repaired, {}};
}
Repair leftAsItIs(std::string why) {
  return {Outcome::leftAsItIs, std::move(why)};
}
Repair withoutAudio(Repair repair) {
  repair.noAudio = true;
  return repair;
}
Repair unreadable(const FileHandle& f) {
  return {Outcome::notYet, "it could not be read: " + errorText(f.error())};
}
Repair unwritable(const FileHandle& f, const std::string& what) {
  return {Outcome::notYet, what + ": " + errorText(f.error())};
}

// WAV and RF64: the sizes in the header become those of the whole frames the file holds.
Repair repairWav(FileHandle& f, std::int64_t size, bool rf64) {
  std::int64_t pos = 12, dataStart = -1, ds64 = -1, dataField = -1;
  std::uint32_t blockAlign = 0;
  unsigned char head[8];
  while (pos + 8 <= size) {
    if (!f.read(pos, head, 8)) return unreadable(f);
    const std::uint32_t length = le32(head + 4);
    if (!std::memcmp(head, "data", 4)) {
      dataField = pos + 4;
      dataStart = pos + 8;
      break;
    }
    if (!std::memcmp(head, "fmt ", 4) && length >= 16) {
      unsigned char fmt[16];
      if (!f.read(pos + 8, fmt, 16)) return unreadable(f);
      blockAlign = le16(fmt + 12);
    }
    if (!std::memcmp(head, "ds64", 4)) ds64 = pos + 8;
    pos += 8 + std::int64_t(length) + (length & 1);
  }
  if (dataStart < 0 || blockAlign == 0) return leftAsItIs("its header holds no audio format");
  if (rf64 && ds64 < 0) return leftAsItIs("its header is damaged");

  // A file that was finished already is left as it is: its audio ends where its header says, and what
  // follows (a tag editor's LIST, "id3 " and other chunks) is a chain of whole chunks up to the file's
  // end (the pad byte of the last one may be missing).
  unsigned char field[4];
  if (!f.read(dataField, field, 4)) return unreadable(f);
  std::uint64_t declared = le32(field);
  if (rf64) {
    unsigned char sizes[16];
    if (!f.read(ds64, sizes, 16)) return unreadable(f);
    declared = std::uint64_t(le32(sizes + 8)) | std::uint64_t(le32(sizes + 12)) << 32;
  }
  const std::int64_t audioEnd = dataStart + std::int64_t(declared);
  const Repair whole{Outcome::whole, {}, declared < blockAlign};
  if (audioEnd <= size) {
    std::int64_t at = audioEnd + std::int64_t(declared & 1);
    if (audioEnd == size || at == size) return whole;
    while (at + 8 <= size) {
      unsigned char next[8];
      if (!f.read(at, next, 8)) return unreadable(f);
      if (!isChunkId(next)) break;
      const std::int64_t length = le32(next + 4);
      if (at + 8 + length == size || at + 8 + length + (length & 1) == size) return whole;
      at += 8 + length + (length & 1);
    }
  }

  // The audio runs to the file's end (the header was last set up to a second before the writer
  // stopped): the sizes become those of its whole frames. The cut goes first, so that a header that
  // cannot be written is set again at the next start.
  const std::uint64_t bytes = std::uint64_t(size - dataStart) / blockAlign * blockAlign;
  const std::int64_t end = dataStart + std::int64_t(bytes);
  if (!rf64 && end - 8 > std::int64_t(UINT32_MAX)) return leftAsItIs("it is too large for a WAV header");
  if (end < size && !f.truncate(end))
    return unwritable(f, "it could not be shortened to its last whole frame");
  if (rf64) {
    unsigned char sizes[24];
    putLe64(sizes, std::uint64_t(end - 8));
    putLe64(sizes + 8, bytes);
    putLe64(sizes + 16, bytes / blockAlign);
    if (!f.write(ds64, sizes, 24)) return unwritable(f, "its header could not be written");
  } else {
    unsigned char value[4];
    putLe32(value, std::uint32_t(end - 8));
    if (!f.write(4, value, 4)) return unwritable(f, "its header could not be written");
    putLe32(value, std::uint32_t(bytes));
    if (!f.write(dataField, value, 4)) return unwritable(f, "its header could not be written");
  }
  return bytes == 0 ? withoutAudio(repaired()) : repaired();
}

// The stream the FLAC decoder reads: the file's bytes, where a read that fails aborts the decoding
// instead of looking like the stream's end.
struct FlacSource {
  int fd = -1;
  std::int64_t size = 0;
  std::int64_t position = 0;
  int readError = 0;
  // What the decoder found.
  std::uint64_t samples = 0;
  bool wrote = false;
  bool errorSeen = false;  // the decoder lost its way (a damaged or torn frame)
  bool gap = false;        // audio was lost before later audio: damage inside the stream
};

FLAC__StreamDecoderReadStatus flacRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                       void* user) {
  auto* s = static_cast<FlacSource*>(user);
  if (s->position >= s->size) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  const std::size_t wanted = std::size_t(std::min<std::int64_t>(std::int64_t(*bytes), s->size - s->position));
  ssize_t n;
  do {
    n = ::pread(s->fd, buffer, wanted, s->position);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    s->readError = n < 0 ? errno : EIO;  // within the file's size: never its end
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  s->position += n;
  *bytes = std::size_t(n);
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}
FLAC__StreamDecoderSeekStatus flacSeek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* user) {
  auto* s = static_cast<FlacSource*>(user);
  if (offset > FLAC__uint64(s->size)) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  s->position = std::int64_t(offset);
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}
FLAC__StreamDecoderTellStatus flacTell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* user) {
  *offset = FLAC__uint64(static_cast<FlacSource*>(user)->position);
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}
FLAC__StreamDecoderLengthStatus flacLength(const FLAC__StreamDecoder*, FLAC__uint64* length, void* user) {
  *length = FLAC__uint64(static_cast<FlacSource*>(user)->size);
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}
FLAC__bool flacEof(const FLAC__StreamDecoder*, void* user) {
  const auto* s = static_cast<FlacSource*>(user);
  return s->position >= s->size;
}
FLAC__StreamDecoderWriteStatus flacWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const[], void* user) {
  auto* s = static_cast<FlacSource*>(user);
  if (s->errorSeen || (frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER &&
                       frame->header.number.sample_number != s->samples))
    s->gap = true;
  s->samples += frame->header.blocksize;
  s->wrote = true;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}
void flacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* user) {
  static_cast<FlacSource*>(user)->errorSeen = true;
}

// True when the bytes from `at` to the end are a frame cut short (they begin with a frame's sync code,
// or are the one byte a sync code begins with: a disk that filled one byte into a frame) or zeros
// (blocks a power cut left unwritten).
bool isTornFlacTail(FileHandle& f, std::int64_t at, std::int64_t size, bool& readFailed) {
  unsigned char block[4096];
  bool zeros = true;
  for (std::int64_t pos = at; pos < size;) {
    const auto n = std::size_t(std::min<std::int64_t>(sizeof block, size - pos));
    if (!f.read(pos, block, n)) {
      readFailed = true;
      return false;
    }
    if (pos == at && block[0] == 0xff && (n == 1 || (block[1] & 0xfe) == 0xf8)) return true;
    for (std::size_t i = 0; i < n && zeros; ++i) zeros = block[i] == 0;
    if (!zeros) return false;
    pos += std::int64_t(n);
  }
  return zeros;
}

// FLAC: a stream whose header does not know its length (the encoder writes it when it finishes) is
// decoded to count its samples; a frame cut short at the end is dropped.
Repair repairFlac(FileHandle& f, std::int64_t size) {
  unsigned char info[8 + 34];
  if (size < std::int64_t(sizeof info)) return withoutAudio(leftAsItIs("its header is cut short"));
  if (!f.read(0, info, sizeof info)) return unreadable(f);
  if ((info[4] & 0x7f) != 0) return leftAsItIs("its header is damaged");
  unsigned char* packed = info + 8 + 10;  // rate (20 bits), channels (3), bits (5), total (36)
  const std::uint64_t total = std::uint64_t(packed[3] & 0x0f) << 32 | be32(packed + 4);
  if (total != 0) return {};

  FlacSource source;
  source.fd = f.fd();
  source.size = size;
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  if (!decoder) return {Outcome::notYet, "out of memory"};
  FLAC__stream_decoder_set_md5_checking(decoder, false);
  if (FLAC__stream_decoder_init_stream(decoder, flacRead, flacSeek, flacTell, flacLength, flacEof, flacWrite,
                                       nullptr, flacError, &source) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    FLAC__stream_decoder_delete(decoder);
    return {Outcome::notYet, "its decoder could not be started"};
  }
  FLAC__uint64 goodEnd = 0;
  // The decoder goes on only while it searches or reads: at the stream's end, and also once a read was
  // refused (then it is aborted, and each further step "succeeds" without moving), the count ends.
  const auto goesOn = [](FLAC__StreamDecoderState state) {
    return state == FLAC__STREAM_DECODER_SEARCH_FOR_METADATA || state == FLAC__STREAM_DECODER_READ_METADATA ||
           state == FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC || state == FLAC__STREAM_DECODER_READ_FRAME;
  };
  while (FLAC__stream_decoder_process_single(decoder)) {
    if (source.wrote) {
      FLAC__uint64 at = 0;
      if (FLAC__stream_decoder_get_decode_position(decoder, &at)) goodEnd = at;
      source.wrote = false;
    }
    if (!goesOn(FLAC__stream_decoder_get_state(decoder))) break;
  }
  const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder);
  FLAC__stream_decoder_finish(decoder);
  FLAC__stream_decoder_delete(decoder);
  // Only the stream's end ends the count; anything else leaves the file as it is.
  if (source.readError != 0) return {Outcome::notYet, "it could not be read: " + errorText(source.readError)};
  if (state == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR) return {Outcome::notYet, "out of memory"};
  if (state != FLAC__STREAM_DECODER_END_OF_STREAM)
    return leftAsItIs(std::string("it could not be decoded to its end (") +
                      FLAC__StreamDecoderStateString[state] + ")");
  if (source.gap) return leftAsItIs("its audio is damaged before its end");
  if (source.samples == 0) return withoutAudio(leftAsItIs("it holds no audio"));
  if (source.samples >= (std::uint64_t(1) << 36)) return leftAsItIs("it is too long for a FLAC header");
  if (goodEnd == 0 || std::int64_t(goodEnd) > size) return leftAsItIs("the end of its audio cannot be told");
  if (std::int64_t(goodEnd) < size) {
    bool readFailed = false;
    if (!isTornFlacTail(f, std::int64_t(goodEnd), size, readFailed))
      return readFailed ? unreadable(f)
                        : leftAsItIs("something that is not its audio follows its last frame");
    if (!f.truncate(std::int64_t(goodEnd)))
      return unwritable(f, "it could not be shortened to its last whole frame");
  }
  packed[3] = static_cast<unsigned char>((packed[3] & 0xf0) | ((source.samples >> 32) & 0x0f));
  for (int i = 0; i < 4; ++i) packed[4 + i] = static_cast<unsigned char>(source.samples >> (24 - 8 * i));
  if (!f.write(8 + 10, packed, 8)) return unwritable(f, "its header could not be written");
  return repaired();
}

// Fragmented MPEG-4: the boxes are walked; only a fragment torn at the end goes (a box header cut short,
// or a fragment's header or audio running past the file's end, with the fragment header whose audio it
// was). Anything else after the audio (a tag, a box of another kind running past the end) is left.
Repair repairMp4(FileHandle& f, std::int64_t size) {
  std::int64_t pos = 0, lastStart = -1, cut = size;
  std::int64_t firstAudio = -1;  // where the first box of audio data begins
  std::array<char, 4> lastType{};
  bool hasIndex = false;
  while (pos < size) {
    unsigned char head[16];
    if (pos + 8 > size) {
      cut = pos;
      break;
    }
    if (!f.read(pos, head, 8)) return unreadable(f);
    std::int64_t length = be32(head);
    if (length == 1) {
      if (pos + 16 > size) {
        cut = pos;
        break;
      }
      if (!f.read(pos + 8, head + 8, 8)) return unreadable(f);
      const std::uint64_t large = std::uint64_t(be32(head + 8)) << 32 | be32(head + 12);
      length = large > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(large);
    } else if (length == 0) {
      length = size - pos;
    }
    if (!isChunkId(head + 4) || length < 8)
      return hasIndex ? leftAsItIs("something that is not part of its audio follows it")
                      : leftAsItIs("its layout is not one Tonwick writes");
    const bool fragment = !std::memcmp(head + 4, "moof", 4) || !std::memcmp(head + 4, "mdat", 4);
    if (length > size - pos) {
      if (!fragment) {
        const Repair left = leftAsItIs("a box that is not part of its audio runs past its end");
        return firstAudio < 0 ? withoutAudio(left) : left;
      }
      if (!std::memcmp(head + 4, "mdat", 4) && firstAudio < 0) firstAudio = pos;
      cut = pos;
      break;
    }
    if (!std::memcmp(head + 4, "moov", 4)) hasIndex = true;
    if (!std::memcmp(head + 4, "mdat", 4) && firstAudio < 0) firstAudio = pos;
    lastStart = pos;
    std::memcpy(lastType.data(), head + 4, 4);
    pos += length;
  }
  if (cut < size && lastStart >= 0 && !std::memcmp(lastType.data(), "moof", 4)) cut = lastStart;
  if (!hasIndex) {
    const Repair left = leftAsItIs("it holds no audio (it ended before its first second was written)");
    return firstAudio < 0 ? withoutAudio(left) : left;
  }
  // What it keeps holds audio only in a box of audio data before the cut.
  const bool noAudio = firstAudio < 0 || firstAudio >= cut;
  if (cut == size) return noAudio ? withoutAudio({}) : Repair{};
  if (!f.truncate(cut)) return unwritable(f, "it could not be shortened to its last whole fragment");
  return noAudio ? withoutAudio(repaired()) : repaired();
}

std::uint64_t nameHash(const std::string& name) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

bool sameFile(int fd, const fs::path& path) {
  struct stat held {
  }, there{};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
         held.st_ino == there.st_ino;
}

// The marker of a name too long for ".<name>.unfinished" holds the file's name; the others stay empty
// (they take no room on a disk that is full).
void writeName(int fd, const fs::path& marker, const std::string& name) {
  if (marker.filename().string() == "." + name + std::string(markerSuffix)) return;
  if (::ftruncate(fd, 0) == 0) [[maybe_unused]]
    const auto n = ::pwrite(fd, name.data(), name.size(), 0);
}

// The file a marker stands for: the name it holds (that name's marker must be this one), else the name
// in its own (for markers without content).
std::optional<fs::path> fileOfMarker(int fd, const fs::path& marker) {
  char buffer[nameMax + 1];
  ssize_t n;
  do {
    n = ::pread(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  const fs::path folder = marker.parent_path();
  if (n > 0) {
    const std::string name(buffer, std::size_t(n));
    if (n > ssize_t(nameMax) || name.find('/') != std::string::npos || name == "." || name == "..")
      return std::nullopt;
    const fs::path file = folder / name;
    if (UnfinishedMarker::markerPath(file).filename() != marker.filename()) return std::nullopt;
    return file;
  }
  const std::string name = marker.filename().string();
  const fs::path file = folder / name.substr(1, name.size() - 1 - markerSuffix.size());
  if (UnfinishedMarker::markerPath(file).filename() != marker.filename()) return std::nullopt;
  return file;
}

}  // namespace

UnfinishedMarker::UnfinishedMarker(const fs::path& file) : path_(markerPath(file)) {
  const fs::path folder = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
  const std::string name = file.filename().string();
  // Made nameless, locked and filled, then given its name: it is never seen unlocked.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::flock(fd, LOCK_EX | LOCK_NB);
    writeName(fd, path_, name);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      fd_ = fd;
      return;
    }
    const int error = errno;
    ::close(fd);
    if (error == EEXIST) takeOver();
    if (error == EEXIST || error == ENOSPC || error == EROFS) return;
  }
  // A drive without nameless files or hard links (a FAT or exFAT stick or card, many network shares):
  // made at its name only when none is there, and locked at once.
  const int made = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (made < 0) {
    if (errno == EEXIST) takeOver();
    return;
  }
  ::flock(made, LOCK_EX | LOCK_NB);
  writeName(made, path_, name);
  fd_ = made;
}

// A marker is there already: left by an earlier writer of a file of this name (that file is being
// replaced), or held by one that still runs or by a start-up finishing it. Only one no one holds is
// taken.
void UnfinishedMarker::takeOver() {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !sameFile(fd, path_)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

UnfinishedMarker::~UnfinishedMarker() {
  if (fd_ >= 0) ::close(fd_);
}

void UnfinishedMarker::clear(const std::optional<fs::path>& fileNow) {
  if (fd_ < 0) return;
  if (sameFile(fd_, path_)) {
    ::unlink(path_.c_str());
  } else if (fileNow) {
    // Moved along with its file (the folder renamed or moved on its drive): removed beside the file where
    // it is now, only while that name leads to this marker.
    const fs::path moved = fileNow->parent_path() / path_.filename();
    if (sameFile(fd_, moved)) ::unlink(moved.c_str());
  }
  ::close(fd_);
  fd_ = -1;
}

fs::path UnfinishedMarker::markerPath(const fs::path& file) {
  const std::string name = file.filename().string();
  if (1 + name.size() + markerSuffix.size() <= nameMax)
    return file.parent_path() / ("." + name + std::string(markerSuffix));
  // Too long: the start of the name (cut between characters) and a hash of all of it.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(nameHash(name)));
  std::size_t keep = nameMax - 1 - 1 - 16 - markerSuffix.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
  return file.parent_path() / ("." + name.substr(0, keep) + "~" + hash + std::string(markerSuffix));
}

namespace {

// Finishes the file open in `f`; its length is read back through `readable` (a path that opens the same
// file). What the reader says names the file as `file`.
FinishedFile finishOpenFile(FileHandle& f, const fs::path& file, const fs::path& readable) {
  FinishedFile result;
  result.file = file;
  Repair repair;
  {
    const std::int64_t size = f.ok() ? f.size() : -1;
    unsigned char magic[12] = {};
    if (!f.ok()) {
      repair = unwritable(f, "it cannot be opened for writing");
    } else if (size < 0) {
      repair = unreadable(f);
    } else if (size < 12) {
      repair = withoutAudio(leftAsItIs("it holds no audio"));
    } else if (!f.read(0, magic, 12)) {
      repair = unreadable(f);
    } else if ((!std::memcmp(magic, "RIFF", 4) || !std::memcmp(magic, "RF64", 4)) &&
               !std::memcmp(magic + 8, "WAVE", 4)) {
      repair = repairWav(f, size, !std::memcmp(magic, "RF64", 4));
    } else if (!std::memcmp(magic, "fLaC", 4)) {
      repair = repairFlac(f, size);
    } else if (!std::memcmp(magic + 4, "ftyp", 4)) {
      repair = repairMp4(f, size);
    } else {
      repair = leftAsItIs("it is of a kind that cannot be finished");
    }
    // What was changed must reach the disk before the marker goes.
    if (repair.outcome == Outcome::repaired && !f.sync())
      repair = unwritable(f, "its changes could not be written to the disk");
  }
  result.outcome = repair.outcome;
  result.repaired = repair.outcome == Outcome::repaired;
  result.problem = repair.problem;
  result.holdsNoAudio = repair.noAudio && repair.outcome != Outcome::notYet;
  try {
    AudioFileReader reader(readable);
    result.seconds = reader.duration();
    result.readable = reader.length() > 0;
  } catch (const AudioFileReaderError& e) {
    if (result.problem.empty()) {
      result.problem = e.what();
      const std::string from = readable.string(), to = file.string();
      for (std::size_t at = 0; from != to && (at = result.problem.find(from, at)) != std::string::npos;
           at += to.size())
        result.problem.replace(at, from.size(), to);
    }
  }
  return result;
}

}  // namespace

FinishedFile finishUnfinishedFile(const fs::path& file) {
  FileHandle f(file);
  return finishOpenFile(f, file, file);
}

FinishedFile finishUnfinishedFile(int fd, const fs::path& name) {
  const fs::path reached = "/proc/self/fd/" + std::to_string(fd);  // the file itself, not a name
  FileHandle f(reached);
  return finishOpenFile(f, name, reached);
}

std::vector<FinishedFile> finishUnfinishedFiles(const fs::path& folder) {
  std::vector<FinishedFile> finished;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path marker = it->path();
    const std::string name = marker.filename().string();
    if (name.size() <= 1 + markerSuffix.size() || name.front() != '.' || !name.ends_with(markerSuffix))
      continue;
    const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Held by a writer that still runs (another window, another instance), or no longer the marker at
    // this path (its writer finished and another began): not ours to touch.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !sameFile(fd, marker)) {
      ::close(fd);
      continue;
    }
    const std::optional<fs::path> file = fileOfMarker(fd, marker);
    if (!file) {  // leads to no file it could stand for: left as it is
      ::close(fd);
      continue;
    }
    bool done = true;
    struct stat st {};
    if (::lstat(file->c_str(), &st) != 0) {
      // No file of its name any more (it was removed, or moved away): the marker goes, and nothing else
      // is touched. A look that fails otherwise cannot tell: the marker stays.
      done = errno == ENOENT;
    } else if (S_ISREG(st.st_mode)) {
      finished.push_back(finishUnfinishedFile(*file));
      done = finished.back().outcome != Outcome::notYet;
    } else {
      done = false;  // not a plain file: left as it is
    }
    if (done && sameFile(fd, marker)) ::unlink(marker.c_str());
    ::close(fd);
  }
  return finished;
}

}  // namespace audio
