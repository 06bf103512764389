#include "Platform/Foundation/FileSystem.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace foundation {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int code) {
  throw FileError(what + " \"" + path.string() + "\": " + std::strerror(code), code);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The process's file-creation mask, read without changing it: setting it to read it back would leave a
// moment in which files that other threads create get no mask at all.
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;  // kernels before 4.7 do not report it; the usual mask
}

FileIdentity identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Gives `tmp` the name `path` only when nothing has it. False (and `tmp` left as it is) when something does.
bool renameUnlessTaken(const fs::path& tmp, const fs::path& path) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail("cannot move into place", path, errno);
  // A file system that cannot refuse to replace in a rename: a second name refuses as well.
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) fail("cannot move into place", path, errno);
  // Neither (a FAT drive): looked at just before the move.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot move into place", path, errno);
  return true;
}

// The bytes in a new hidden file beside `path`, on disk and closed, with the mode the path's file would get.
// Returns its name and what it is; throws FileError (and leaves no file) when any step fails.
struct TemporaryFile {
  fs::path path;
  FileIdentity identity;
};
TemporaryFile writeTemporaryFile(const fs::path& path, std::span<const char> bytes, FileMode mode) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // Appended piece by piece: GCC 12 at -O3 sees a false overlap (-Wrestrict) in "." + name.
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  std::string tmpl = (folder / name).string();
  Fd file;
  file.fd = ::mkstemp(tmpl.data());
  if (file.fd < 0) fail("cannot create a temporary file for", path, errno);
  const fs::path tmp = tmpl;
  auto cleanup = [&](const std::string& what, int code) {
    ::unlink(tmp.c_str());
    fail(what, path, code);
  };
  mode_t perms = 0600;
  if (mode == FileMode::standard) perms = 0666 & ~currentUmask();
  if (::fchmod(file.fd, perms) != 0) cleanup("cannot set the mode of", errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      cleanup("cannot write", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd) != 0) cleanup("cannot flush", errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) cleanup("cannot look at", errno);
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) cleanup("cannot close", errno);
  return {tmp, identityOf(st)};
}

// The folder's entries on disk, after a file was moved into it.
void syncFolderOf(const fs::path& path) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  Fd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace

std::optional<FileIdentity> fileIdentity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return identityOf(st);
  if (errno == ENOENT) return std::nullopt;
  fail("cannot look at", path, errno);
}

std::optional<FileIdentity> writeFileAtomicallyUnlessTaken(const fs::path& path, std::string_view text,
                                                           std::optional<FileIdentity> replacing,
                                                           FileMode mode) {
  // Nothing is written when the name is already another file's.
  const auto current = fileIdentity(path);
  if (current && current != replacing) return std::nullopt;
  const auto [tmp, identity] =
      writeTemporaryFile(path, std::span<const char>(text.data(), text.size()), mode);
  bool placed = false;
  try {
    if (replacing) {
      // Looked at again just before the move: the name may have changed hands while the text was written.
      const auto now = fileIdentity(path);
      if (!now)
        placed = renameUnlessTaken(tmp, path);
      else if (*now == *replacing) {
        if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot replace", path, errno);
        placed = true;
      }
    } else {
      placed = renameUnlessTaken(tmp, path);
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  if (!placed) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  syncFolderOf(path);
  return identity;
}

bool removeFileIfUnchanged(const fs::path& path, const FileIdentity& identity) {
  const auto current = fileIdentity(path);
  if (!current || *current != identity) return false;
  if (::unlink(path.c_str()) != 0) fail("cannot remove", path, errno);
  return true;
}

void writeFileAtomically(const fs::path& path, std::span<const char> bytes, FileMode mode) {
  const TemporaryFile tmp = writeTemporaryFile(path, bytes, mode);
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp.path.c_str());
    fail("cannot replace", path, code);
  }
  syncFolderOf(path);
}

void writeFileAtomically(const fs::path& path, std::string_view text, FileMode mode) {
  writeFileAtomically(path, std::span<const char>(text.data(), text.size()), mode);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open", path, errno ? errno : ENOENT);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

namespace {
fs::path envOr(const char* name, const fs::path& fallback) {
  const char* value = std::getenv(name);
  if (value && *value && fs::path(value).is_absolute()) return value;
  return fallback;
}
}  // namespace

fs::path applicationSupportDirectory() {
  return envOr("XDG_DATA_HOME", homeDirectory() / ".local" / "share");
}
fs::path configDirectory() {
  return envOr("XDG_CONFIG_HOME", homeDirectory() / ".config");
}
fs::path cacheDirectory() {
  return envOr("XDG_CACHE_HOME", homeDirectory() / ".cache");
}

fs::path xdgUserDirectory(std::string_view key, std::string_view fallback) {
  fs::path home = homeDirectory();
  std::ifstream in(configDirectory() / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos || std::string_view(line).substr(0, eq) != key) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? home : home / rest;
    }
    if (!value.empty() && value.front() == '/') return value;
  }
  return home / fallback;
}

fs::path downloadsDirectory() {
  return xdgUserDirectory("XDG_DOWNLOAD_DIR", "Downloads");
}
fs::path documentsDirectory() {
  return xdgUserDirectory("XDG_DOCUMENTS_DIR", "Documents");
}

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) fail("cannot create a temporary folder", tmpl, errno);
  path_ = tmpl;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace foundation
