#pragma once
// Files and standard folders.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace foundation {

class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }  // errno

 private:
  int code_;
};

enum class FileMode { standard, privateToUser };

// Writes the whole content into a temporary file in the same folder, fsyncs it, renames it over the
// destination and fsyncs the folder: readers see the old file or the new one, never a part.
// privateToUser makes the file 0600; standard leaves it 0644 (less the umask).
void writeFileAtomically(const std::filesystem::path& path, std::span<const char> bytes,
                         FileMode mode = FileMode::standard);
void writeFileAtomically(const std::filesystem::path& path, std::string_view text,
                         FileMode mode = FileMode::standard);

// What tells a file from another that took its name, or from itself once changed: the drive, the inode,
// the size and the time of the last change of its content.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, modifiedNanoseconds = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what has the name `path` (a symbolic link itself, not what it points to); nullopt when
// nothing has it. Throws FileError when the folder cannot be read.
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

// A file this program wrote: what it was, and the bytes it held.
struct WrittenFile {
  FileIdentity identity;
  std::string bytes;
};

// True only when what has the name `path` is still `written`: the same file, the same size and time, and
// byte for byte what was written (a same-length edit saved with its time set back is told apart). False
// when it cannot be read to the end: what cannot be shown to be ours is not.
bool fileIsUnchanged(const std::filesystem::path& path, const WrittenFile& written);

// Writes as writeFileAtomically does, but never over a file it was not told it may replace: the new file
// takes the name only when nothing has it, or when what has it is still `replacing` (fileIsUnchanged).
// Returns the identity of the file written, or nullopt (nothing changed) when another file has the name.
// Throws FileError when the write fails. Until it has its name the new file has none (where the drive
// allows): a process killed meanwhile leaves nothing behind.
std::optional<FileIdentity> writeFileAtomicallyUnlessTaken(const std::filesystem::path& path,
                                                           std::string_view text,
                                                           const WrittenFile* replacing,
                                                           FileMode mode = FileMode::standard);

std::string readFile(const std::filesystem::path& path);

// Renames `from` to `to` only when nothing has the name `to`: false (and nothing changed) when something
// does. Never replaces anything. Throws FileError when the rename fails otherwise.
bool renameUnlessTaken(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives what has the name `path` (a file, a folder, a link) the first free name beside it of the form
// "<name> (<label>)", "<name> (<label> 2)", ... and returns that name; its content is not touched. Throws
// FileError when it cannot be renamed.
std::filesystem::path moveAside(const std::filesystem::path& path, std::string_view label);

// $HOME, or the password database's home folder.
std::filesystem::path homeDirectory();
// $XDG_DATA_HOME or ~/.local/share (the design's Application Support).
std::filesystem::path applicationSupportDirectory();
// $XDG_CONFIG_HOME or ~/.config.
std::filesystem::path configDirectory();
// $XDG_CACHE_HOME or ~/.cache.
std::filesystem::path cacheDirectory();
// XDG user dirs (user-dirs.dirs), falling back to ~/Downloads and ~/Documents.
std::filesystem::path downloadsDirectory();
std::filesystem::path documentsDirectory();
// The XDG user dir named by key ("XDG_DOWNLOAD_DIR"), or ~/fallback.
std::filesystem::path xdgUserDirectory(std::string_view key, std::string_view fallback);

// A fresh folder under the system temporary folder; removed by the destructor.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(std::string_view prefix = "tonwick");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace foundation
