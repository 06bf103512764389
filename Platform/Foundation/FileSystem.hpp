#pragma once
// Files and standard folders.

#include <filesystem>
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

std::string readFile(const std::filesystem::path& path);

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
