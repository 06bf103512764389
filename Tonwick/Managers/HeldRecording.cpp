#include "Tonwick/Managers/HeldRecording.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "Platform/Audio/UnfinishedFile.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Managers/RecordingError.hpp"

namespace Tonwick {

namespace fs = std::filesystem;

std::optional<fs::path> defaultRecordingsFolder() {
  const fs::path downloads = foundation::downloadsDirectory();
  if (downloads.empty()) return std::nullopt;
  return downloads / "Tonwick Recordings";
}

bool nameTaken(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0;
}

namespace {

// Where the file held as `handle`, made under the name `named`, is now.
HeldRecording::Where whereIs(int handle, const fs::path& named) {
  struct stat held {};
  if (handle < 0 || ::fstat(handle, &held) != 0) {
    // Nothing held: the name it was given is all there is to go by, and without it nobody can tell
    // whether the file was removed or moved. It counts as on the disk, somewhere.
    if (nameTaken(named)) return {true, named};
    return {true, std::nullopt};
  }
  if (held.st_nlink == 0) return {};  // removed
  const auto leadsToIt = [&](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino;
  };
  if (leadsToIt(named)) return {true, named};
  // Renamed or moved: the system knows the name it has now.
  std::error_code ec;
  const fs::path now = fs::read_symlink("/proc/self/fd/" + std::to_string(handle), ec);
  if (!ec && leadsToIt(now)) return {true, now};
  return {true, std::nullopt};  // somewhere this process cannot name
}

// The folders `folder` needs made, from the outermost one that is missing inwards.
std::vector<fs::path> missingFolders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty() && p != p.root_path() && !nameTaken(p); p = p.parent_path())
    missing.insert(missing.begin(), p);
  return missing;
}

// The folder a recording with no name left is saved again in: its first name's; made again when it is gone
// (moved away or removed with the recording) while the folder it was in is still there; else the default
// recordings folder, made again with the folders it is in when they are gone too. Absent, with `problem`
// set, when none can take it. `made`: the folders made for it.
std::optional<fs::path> folderToSaveAgainIn(const fs::path& folder, const std::optional<fs::path>& fallback,
                                            std::vector<fs::path>& made, std::string& problem) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return folder;
  if (::mkdir(folder.c_str(), 0777) == 0) {
    made.push_back(folder);
    return folder;
  }
  const std::error_code first(errno, std::generic_category());
  if (fallback) {
    ec.clear();
    if (!fs::is_directory(*fallback, ec)) {
      for (const auto& missing : missingFolders(*fallback)) {
        if (::mkdir(missing.c_str(), 0777) != 0) break;
        made.push_back(missing);
      }
    }
    if (fs::is_directory(*fallback, ec)) return *fallback;
  }
  problem = outputFolderReason(folder, first);
  return std::nullopt;
}

// Makes a folder's entries last (a new name in it): 0, or why it could not. A drive whose folders cannot
// be synced at all (EINVAL) keeps them as it does.
int syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const int error = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return error;
}

// The fields of /proc/<pid>/fdinfo/<fd> that tell which file a descriptor is, without looking at the file
// itself (a file on a network mount whose server is gone would hold up whoever looks).
struct OpenFileKey {
  long long mount = -1;
  unsigned long long inode = 0;
  bool hasInode = false;
};
std::optional<OpenFileKey> openFileKey(const fs::path& fdinfo) {
  std::ifstream in(fdinfo);
  if (!in) return std::nullopt;
  OpenFileKey key;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("mnt_id:")) key.mount = std::atoll(line.c_str() + 7);
    if (line.starts_with("ino:")) {
      key.inode = std::strtoull(line.c_str() + 4, nullptr, 10);
      key.hasInode = true;
    }
  }
  return key;
}

// The devices of this process's mounts, by their id (/proc/self/mountinfo, read as text).
std::map<long long, std::pair<unsigned, unsigned>> mountDevices() {
  std::map<long long, std::pair<unsigned, unsigned>> devices;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    long long id = 0, parent = 0;
    unsigned major = 0, minor = 0;
    if (std::sscanf(line.c_str(), "%lld %lld %u:%u", &id, &parent, &major, &minor) == 4)
      devices[id] = {major, minor};
  }
  return devices;
}

// True when a process other than this one holds the file (`st`, open here as `fd`) open or mapped, as far as
// this user can see (another user's process cannot open a file in this user's folders, so it cannot hold one
// either). Reads only what /proc tells of each descriptor and mapping: never the files they lead to.
bool heldByAnotherProcess(int fd, const struct stat& st) {
  const std::string self = std::to_string(::getpid());
  const auto mounts = mountDevices();
  const std::pair<unsigned, unsigned> device{::major(st.st_dev), ::minor(st.st_dev)};
  const auto ownLink = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
  // A descriptor of another process that may be of this file. One on a mount this process does not see
  // (another namespace) counts as the file when its inode is: what cannot be told apart is held.
  const auto sameFile = [&](const fs::path& fdinfo, const fs::path& link) {
    const auto key = openFileKey(fdinfo);
    if (!key) return false;
    const auto mount = mounts.find(key->mount);
    if (mount != mounts.end() && mount->second != device) return false;
    if (key->hasInode) return key->inode == st.st_ino;
    std::error_code ec;
    return fs::read_symlink(link, ec) == ownLink && !ec;  // an older system: its name, "… (deleted)"
  };
  // The names in a folder of /proc; a folder that is gone (its process ended meanwhile) has none.
  const auto namesIn = [](const fs::path& folder, std::vector<std::string>& names) {
    names.clear();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(dir);
    return true;
  };
  std::vector<std::string> pids, fds;
  if (!namesIn("/proc", pids)) return true;  // nobody can tell: held
  for (const auto& pid : pids) {
    if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) || pid == self)
      continue;
    const fs::path process = fs::path("/proc") / pid;
    if (namesIn(process / "fd", fds)) {
      for (const auto& fd : fds)
        if (sameFile(process / "fdinfo" / fd, process / "fd" / fd)) return true;
    }
    std::ifstream maps(process / "maps");
    for (std::string line; std::getline(maps, line);) {
      // "<range> <perms> <offset> <major:minor> <inode> <path>"
      std::istringstream fields(line);
      std::string range, perms, offset, dev;
      unsigned long long inode = 0;
      if (fields >> range >> perms >> offset >> dev >> inode && inode == st.st_ino) {
        unsigned major = 0, minor = 0;
        if (std::sscanf(dev.c_str(), "%x:%x", &major, &minor) == 2 && major == device.first &&
            minor == device.second)
          return true;
      }
    }
  }
  return false;
}

// The file held as `handle`, made as `first`, when it has no name left: copied whole into a new file that
// takes no name in use, beside its first name. A copy cut short is finished like any cut recording, and
// named.
std::shared_ptr<const HeldRecording::SavedAgain> saveAgainWhenUnnamed(
    int handle, const fs::path& first, std::int64_t framesWritten, const std::optional<fs::path>& fallback) {
  struct stat held {};
  if (handle < 0 || framesWritten <= 0 || ::fstat(handle, &held) != 0 || held.st_nlink != 0) return nullptr;
  auto saved = std::make_shared<HeldRecording::SavedAgain>();
  const auto closeFd = [](int fd) {
    if (fd >= 0) ::close(fd);
  };
  // The file held as a path only is opened through the system's link to it; for writing too, so that what is
  // copied and safely on the disk can be freed behind the copy: the copy then needs no room beyond what the
  // recording already takes, on a drive with little left.
  const std::string link = "/proc/self/fd/" + std::to_string(handle);
  int source = ::open(link.c_str(), O_RDWR | O_CLOEXEC);
  // It has no name, so nobody can open it any more; freed only while nobody else holds it now.
  bool mayFree = source >= 0 && !heldByAnotherProcess(source, held);
  if (source < 0) source = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    saved->problem = std::string("it could not be read: ") + std::strerror(errno);
    return saved;
  }
  std::vector<fs::path> madeFolders;
  const auto folder = folderToSaveAgainIn(first.parent_path(), fallback, madeFolders, saved->problem);
  if (!folder) {
    closeFd(source);
    return saved;
  }
  const std::string stem = first.stem().string(), extension = first.extension().string();
  int target = -1;
  fs::path file;
  // Its first name when that is free (its transcript beside it, in its own folder, is then the one kept so
  // far), else the first name free for it and for its transcript.
  const bool ownFolder = *folder == first.parent_path();
  for (int n = 1; n < 10000 && target < 0; ++n) {
    const std::string name = n == 1 ? stem : stem + " (" + std::to_string(n) + ")";
    file = *folder / (name + extension);
    if ((n > 1 || !ownFolder) && nameTaken(*folder / (name + ".md"))) continue;
    target = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (target < 0 && errno != EEXIST) {
      saved->problem = outputFolderReason(*folder, std::error_code(errno, std::generic_category()));
      closeFd(source);
      return saved;
    }
  }
  if (target < 0) {
    saved->problem = "no free name is left there";
    closeFd(source);
    return saved;
  }
  // Cut short (the process killed, the disk full), the copy is finished like any recording cut short: at
  // once, or by the next start.
  audio::UnfinishedMarker marker(file);
  int error = 0;
  // The new name lasts (and the folders made for it).
  error = syncFolder(*folder);
  for (const auto& made : madeFolders)
    if (!error) error = syncFolder(made.parent_path());

  // Whole blocks only are freed: the last one, partly used, is freed with the piece that ends the file.
  struct stat sourceSize {};
  const std::int64_t end = ::fstat(source, &sourceSize) == 0 ? sourceSize.st_size : 0;
  const std::int64_t block = sourceSize.st_blksize > 0 ? sourceSize.st_blksize : 4096;
  const auto upToBlockEnd = [&](std::int64_t to) {
    return to >= end ? (end + block - 1) / block * block : to;
  };
  constexpr std::int64_t kFreeStep = 16 << 20;
  // Small pieces: on a disk with not one free block, the piece being copied is for a moment only here.
  std::vector<char> buffer(256 << 10);
  std::int64_t copied = 0, freed = 0;
  const auto stillUnnamed = [&] {
    struct stat now {};
    return ::fstat(source, &now) == 0 && now.st_nlink == 0;
  };
  const auto punch = [&](std::int64_t from, std::int64_t to) {
    if (!mayFree || to <= from || !stillUnnamed() ||
        ::fallocate(source, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) != 0) {
      mayFree = false;  // the drive cannot (or the file has a name again): the copy goes on as it is
      return false;
    }
    return true;
  };
  // Frees what is copied so far in the recording's own file, once the copy of it is on the disk. A copy
  // that cannot be made durable is a failed copy.
  const auto freeBehind = [&] {
    if (!mayFree || copied <= freed) return false;
    if (::fdatasync(target) != 0) {
      error = errno;
      return false;
    }
    if (!punch(freed, upToBlockEnd(copied))) return false;
    freed = copied;
    return true;
  };
  // A FLAC file knows its length (and its audio's checksum) from its header: until the copy is whole, its
  // header says neither, so that a copy cut short is finished to what it holds, as a recording cut short is.
  constexpr std::int64_t kFlacLengthAt = 21, kFlacLengthBytes = 21;  // STREAMINFO's length and checksum
  std::optional<std::array<char, kFlacLengthBytes>> flacLength;
  while (!error) {
    const std::int64_t at = copied;
    const ssize_t n = ::pread(source, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) error = errno;
      break;
    }
    if (at == 0 && n >= kFlacLengthAt + kFlacLengthBytes && !std::memcmp(buffer.data(), "fLaC", 4) &&
        (buffer[4] & 0x7f) == 0) {
      flacLength.emplace();
      std::memcpy(flacLength->data(), buffer.data() + kFlacLengthAt, kFlacLengthBytes);
      buffer[kFlacLengthAt] = char(buffer[kFlacLengthAt] & 0xf0);  // the high bits are the sample size's
      std::memset(buffer.data() + kFlacLengthAt + 1, 0, kFlacLengthBytes - 1);
    }
    bool freedAhead = false;
    for (ssize_t done = 0; done < n && !error;) {
      const ssize_t w = ::pwrite(target, buffer.data() + done, std::size_t(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == ENOSPC || errno == EDQUOT)) {
        const int full = errno;
        if (freeBehind()) continue;
        // Not one free block, and nothing copied yet to free behind: the piece being copied, read into
        // memory, is freed in the recording's own file first, and written.
        if (!error && !freedAhead && punch(at + done, upToBlockEnd(at + n))) {
          freedAhead = true;
          continue;
        }
        if (!error) error = full;
        break;
      }
      if (w < 0) {
        error = errno;
        break;
      }
      done += w;
      copied += w;
    }
    if (error) break;
    if (copied - freed >= kFreeStep) freeBehind();
  }
  errno = 0;
  if (!error && flacLength &&
      ::pwrite(target, flacLength->data(), kFlacLengthBytes, kFlacLengthAt) != kFlacLengthBytes)
    error = errno ? errno : EIO;
  if (!error && ::fsync(target) != 0) error = errno;
  // The copy is whole on the disk: the rest of the recording's own file is freed too, so that its transcript
  // finds room beside it on a drive the recording filled.
  if (!error && punch(freed, upToBlockEnd(copied))) freed = copied;
  closeFd(source);
  if (error) {
    saved->problem = diskProblem(error);
    if (copied > 0) {
      saved->part = file;
      // Its header still claims the whole recording: finished now to what it holds.
      const auto finished = audio::finishUnfinishedFile(target, file);
      if (finished.finished()) {
        saved->partSeconds = finished.seconds;
        marker.clear();
      }
    } else {
      // Nothing in it: the empty file this call made goes again, while it is that file.
      struct stat made {
      }, there{};
      if (::fstat(target, &made) == 0 && made.st_size == 0 && ::lstat(file.c_str(), &there) == 0 &&
          there.st_dev == made.st_dev && there.st_ino == made.st_ino)
        ::unlink(file.c_str());
      marker.clear();
    }
    closeFd(target);
    return saved;
  }
  // A drive may report a failed write-back only as the file closes.
  if (::close(target) != 0 && errno != EINTR) {
    saved->problem = diskProblem(errno);
    saved->part = file;  // its marker stays: the next start finishes it
    return saved;
  }
  saved->file = file;
  marker.clear();
  return saved;
}

}  // namespace

HeldRecording::HeldRecording(const fs::path& made, std::optional<fs::path> fallbackFolder)
    : made_(made), fallback_(std::move(fallbackFolder)) {
  handle_ = ::open(made.c_str(), O_PATH | O_CLOEXEC);
}

HeldRecording::~HeldRecording() {
  if (handle_ >= 0) ::close(handle_);
  if (copyHandle_ >= 0) ::close(copyHandle_);
}

HeldRecording::Where HeldRecording::where() const {
  std::lock_guard lock(mutex_);
  if (copyHandle_ >= 0) return whereIs(copyHandle_, *outcome_->file);
  return whereIs(handle_, made_);
}

std::shared_ptr<const HeldRecording::SavedAgain> HeldRecording::saveAgainIfUnnamed(
    std::int64_t framesWritten) {
  std::lock_guard copying(copying_);
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return outcome_;
  }
  auto saved = saveAgainWhenUnnamed(handle_, made_, framesWritten, fallback_);
  std::lock_guard lock(mutex_);
  outcome_ = saved;
  if (saved && saved->file) copyHandle_ = ::open(saved->file->c_str(), O_PATH | O_CLOEXEC);
  return outcome_;
}

}  // namespace Tonwick
