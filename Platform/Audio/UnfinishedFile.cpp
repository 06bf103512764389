#include "Platform/Audio/UnfinishedFile.hpp"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "Platform/Audio/AudioFileReader.hpp"

namespace audio {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view markerSuffix = ".unfinished";

// A file opened for reading and writing in place.
class FileHandle {
 public:
  explicit FileHandle(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::int64_t size() const {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    return end < 0 ? -1 : end;
  }
  bool read(std::int64_t at, void* data, std::size_t bytes) const {
    return ::pread(fd_, data, bytes, at) == ssize_t(bytes);
  }
  bool write(std::int64_t at, const void* data, std::size_t bytes) const {
    return ::pwrite(fd_, data, bytes, at) == ssize_t(bytes);
  }
  bool truncate(std::int64_t size) const { return ::ftruncate(fd_, size) == 0; }
  bool sync() const { return ::fsync(fd_) == 0; }

 private:
  int fd_;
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

// What a repair found; `problem` empty when the file is whole now.
struct Repair {
  bool changed = false;
  std::string problem;
};

// WAV and RF64: the sizes in the header become those of the whole frames the file holds.
Repair repairWav(const FileHandle& f, std::int64_t size, bool rf64) {
  std::int64_t pos = 12, dataStart = -1, ds64 = -1, dataField = -1;
  std::uint32_t blockAlign = 0;
  unsigned char head[8];
  while (pos + 8 <= size && f.read(pos, head, 8)) {
    const std::uint32_t length = le32(head + 4);
    if (!std::memcmp(head, "data", 4)) {
      dataField = pos + 4;
      dataStart = pos + 8;
      break;
    }
    if (!std::memcmp(head, "fmt ", 4) && length >= 16) {
      unsigned char fmt[16];
      if (f.read(pos + 8, fmt, 16)) blockAlign = le16(fmt + 12);
    }
    if (!std::memcmp(head, "ds64", 4)) ds64 = pos + 8;
    pos += 8 + std::int64_t(length) + (length & 1);
  }
  if (dataStart < 0 || blockAlign == 0) return {false, "its header holds no audio format"};
  if (rf64 && ds64 < 0) return {false, "its header is damaged"};

  // A file that was finished already (chunks may follow its audio) is left as it is.
  unsigned char field[4];
  if (!f.read(dataField, field, 4)) return {false, "it cannot be read"};
  std::uint64_t declared = le32(field);
  if (rf64) {
    unsigned char sizes[16];
    if (!f.read(ds64, sizes, 16)) return {false, "it cannot be read"};
    declared = std::uint64_t(le32(sizes + 8)) | std::uint64_t(le32(sizes + 12)) << 32;
  }
  const std::int64_t declaredEnd = dataStart + std::int64_t(declared) + std::int64_t(declared & 1);
  if (declaredEnd == size) return {};
  if (declaredEnd + 8 <= size) {
    unsigned char next[8];
    if (f.read(declaredEnd, next, 8) && isChunkId(next) &&
        declaredEnd + 8 + std::int64_t(le32(next + 4)) + std::int64_t(le32(next + 4) & 1) == size)
      return {};
  }

  const std::uint64_t bytes = std::uint64_t(size - dataStart) / blockAlign * blockAlign;
  const std::int64_t end = dataStart + std::int64_t(bytes);
  if (!rf64 && end - 8 > std::int64_t(UINT32_MAX)) return {false, "it is too large for a WAV header"};
  if (rf64) {
    unsigned char sizes[24];
    putLe64(sizes, std::uint64_t(end - 8));
    putLe64(sizes + 8, bytes);
    putLe64(sizes + 16, bytes / blockAlign);
    if (!f.write(ds64, sizes, 24)) return {false, "its header cannot be written"};
  } else {
    unsigned char value[4];
    putLe32(value, std::uint32_t(end - 8));
    if (!f.write(4, value, 4)) return {false, "its header cannot be written"};
    putLe32(value, std::uint32_t(bytes));
    if (!f.write(dataField, value, 4)) return {false, "its header cannot be written"};
  }
  if (end < size && !f.truncate(end)) return {false, "it cannot be shortened to its last whole frame"};
  return {true, {}};
}

// FLAC: a stream whose header does not know its length (the encoder writes it when it finishes) is
// decoded to count its samples; a frame cut short at the end is dropped.
Repair repairFlac(const FileHandle& f, const fs::path& path, std::int64_t size) {
  unsigned char info[8 + 34];
  if (!f.read(0, info, sizeof info) || (info[4] & 0x7f) != 0) return {false, "its header is damaged"};
  unsigned char* packed = info + 8 + 10;  // rate (20 bits), channels (3), bits (5), total (36)
  const std::uint64_t total = std::uint64_t(packed[3] & 0x0f) << 32 | be32(packed + 4);
  if (total != 0) return {};

  struct Count {
    std::uint64_t samples = 0;
    bool wrote = false;
  } count;
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  if (!decoder) return {false, "out of memory"};
  FLAC__stream_decoder_set_md5_checking(decoder, false);
  auto onWrite = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const[],
                    void* user) {
    auto* c = static_cast<Count*>(user);
    c->samples += frame->header.blocksize;
    c->wrote = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  auto onError = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
  if (FLAC__stream_decoder_init_file(decoder, path.c_str(), onWrite, nullptr, onError, &count) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    FLAC__stream_decoder_delete(decoder);
    return {false, "it cannot be decoded"};
  }
  FLAC__uint64 goodEnd = 0;
  while (FLAC__stream_decoder_process_single(decoder)) {
    if (count.wrote) {
      FLAC__uint64 at = 0;
      if (FLAC__stream_decoder_get_decode_position(decoder, &at)) goodEnd = at;
      count.wrote = false;
    }
    if (FLAC__stream_decoder_get_state(decoder) == FLAC__STREAM_DECODER_END_OF_STREAM) break;
  }
  FLAC__stream_decoder_finish(decoder);
  FLAC__stream_decoder_delete(decoder);
  if (count.samples == 0) return {false, "it holds no audio"};
  if (count.samples >= (std::uint64_t(1) << 36)) return {false, "it is too long for a FLAC header"};

  packed[3] = static_cast<unsigned char>((packed[3] & 0xf0) | ((count.samples >> 32) & 0x0f));
  for (int i = 0; i < 4; ++i) packed[4 + i] = static_cast<unsigned char>(count.samples >> (24 - 8 * i));
  if (!f.write(8 + 10, packed, 8)) return {false, "its header cannot be written"};
  if (goodEnd > 0 && std::int64_t(goodEnd) < size && !f.truncate(std::int64_t(goodEnd)))
    return {false, "it cannot be shortened to its last whole frame"};
  return {true, {}};
}

// Fragmented MPEG-4: the boxes are walked; one cut short at the end goes, and with it a fragment header
// whose audio it was.
Repair repairMp4(const FileHandle& f, std::int64_t size) {
  std::int64_t pos = 0, lastStart = -1, cut = size;
  std::array<char, 4> lastType{};
  bool hasIndex = false;
  while (pos < size) {
    unsigned char head[16];
    if (pos + 8 > size || !f.read(pos, head, 8)) {
      cut = pos;
      break;
    }
    std::int64_t length = be32(head);
    if (length == 1) {
      if (pos + 16 > size || !f.read(pos + 8, head + 8, 8)) {
        cut = pos;
        break;
      }
      length = std::int64_t(std::uint64_t(be32(head + 8)) << 32 | be32(head + 12));
    } else if (length == 0) {
      length = size - pos;
    }
    if (length < 8 || pos + length > size || !isChunkId(head + 4)) {
      cut = pos;
      break;
    }
    if (!std::memcmp(head + 4, "moov", 4)) hasIndex = true;
    lastStart = pos;
    std::memcpy(lastType.data(), head + 4, 4);
    pos += length;
  }
  if (!hasIndex) return {false, "it holds no audio (it ended before its first second was written)"};
  if (cut == size) return {};
  if (lastStart >= 0 && !std::memcmp(lastType.data(), "moof", 4)) cut = lastStart;
  if (!f.truncate(cut)) return {false, "it cannot be shortened to its last whole fragment"};
  return {true, {}};
}

}  // namespace

UnfinishedMarker::UnfinishedMarker(const fs::path& file) : path_(markerPath(file)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX | LOCK_NB);
}

UnfinishedMarker::~UnfinishedMarker() {
  if (fd_ >= 0) ::close(fd_);
}

void UnfinishedMarker::clear() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

fs::path UnfinishedMarker::markerPath(const fs::path& file) {
  return file.parent_path() / ("." + file.filename().string() + std::string(markerSuffix));
}

FinishedFile finishUnfinishedFile(const fs::path& file) {
  FinishedFile result;
  result.file = file;
  Repair repair;
  {
    FileHandle f(file);
    const std::int64_t size = f.ok() ? f.size() : -1;
    unsigned char magic[12] = {};
    if (size < 0) {
      repair.problem = std::string("it cannot be opened: ") + std::strerror(errno);
    } else if (size < 12 || !f.read(0, magic, 12)) {
      repair.problem = "it holds no audio";
    } else if ((!std::memcmp(magic, "RIFF", 4) || !std::memcmp(magic, "RF64", 4)) &&
               !std::memcmp(magic + 8, "WAVE", 4)) {
      repair = repairWav(f, size, !std::memcmp(magic, "RF64", 4));
    } else if (!std::memcmp(magic, "fLaC", 4)) {
      repair = repairFlac(f, file, size);
    } else if (!std::memcmp(magic + 4, "ftyp", 4)) {
      repair = repairMp4(f, size);
    } else {
      repair.problem = "it is of a kind that cannot be finished";
    }
    if (repair.changed) f.sync();
  }
  result.repaired = repair.changed;
  result.problem = repair.problem;
  try {
    AudioFileReader reader(file);
    result.seconds = reader.duration();
    result.readable = reader.length() > 0;
  } catch (const AudioFileReaderError& e) {
    if (result.problem.empty()) result.problem = e.what();
  }
  return result;
}

std::vector<FinishedFile> finishUnfinishedFiles(const fs::path& folder) {
  std::vector<FinishedFile> finished;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= 1 + markerSuffix.size() || name.front() != '.' || !name.ends_with(markerSuffix))
      continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Held by a writer that still runs (another window, another instance): not ours to touch.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const fs::path file = folder / name.substr(1, name.size() - 1 - markerSuffix.size());
    std::error_code missing;
    if (fs::is_regular_file(file, missing)) finished.push_back(finishUnfinishedFile(file));
    ::unlink(it->path().c_str());
    ::close(fd);
  }
  return finished;
}

}  // namespace audio
