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
#include <random>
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

// The bytes written beside `path`, on disk, with the mode the path's file would get, not yet under its name.
// The drive makes it nameless where it can (O_TMPFILE): a process killed before it is placed leaves
// nothing anyone sees. Elsewhere (a FAT drive) it is a hidden ".<name>.XXXXXX", removed when not placed.
class PendingFile {
 public:
  PendingFile(const fs::path& path, std::span<const char> bytes, FileMode mode) : path_(path) {
    const fs::path folder = folderOf(path);
    // The nameless file gets its mode as it is made (less the creation mask, as any new file).
    const mode_t perms = mode == FileMode::standard ? 0666 : 0600;
    file_.fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, perms);
    if (file_.fd < 0) {
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
        fail("cannot create a temporary file for", path, errno);
      // ENOENT: a kernel without O_TMPFILE takes it for a missing file; the folder is looked at below.
      std::string tmpl = hiddenName(path).string();
      file_.fd = ::mkstemp(tmpl.data());  // private to the user
      if (file_.fd < 0) fail("cannot create a temporary file for", path, errno);
      named_ = tmpl;
      // A standard file is opened up as the creation mask says. Only a courtesy: a drive that sets no
      // modes (FAT through FUSE answers ENOSYS, some network shares EPERM) still gets the file.
      if (mode == FileMode::standard) (void)::fchmod(file_.fd, perms & ~currentUmask());
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
      ssize_t n = ::write(file_.fd, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        cleanup("cannot write", errno);
      }
      written += static_cast<std::size_t>(n);
    }
    if (::fsync(file_.fd) != 0) cleanup("cannot flush", errno);
    struct stat st {};
    if (::fstat(file_.fd, &st) != 0) cleanup("cannot look at", errno);
    identity = identityOf(st);
  }
  ~PendingFile() {
    if (!named_.empty()) ::unlink(named_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Gives the file the name `path` only when nothing has it. False (and nothing changed) when something does.
  bool placeUnlessTaken() {
    if (named_.empty()) {
      // A second name for the nameless file refuses a name that is taken.
      if (::linkat(AT_FDCWD, selfPath().c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        closeFile();
        return true;
      }
      if (errno == EEXIST) return false;
      fail("cannot move into place", path_, errno);
    }
    if (::renameat2(AT_FDCWD, named_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0)
      return placed();
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      fail("cannot move into place", path_, errno);
    // A file system that cannot refuse to replace in a rename: a second name refuses as well.
    if (::link(named_.c_str(), path_.c_str()) == 0) {
      ::unlink(named_.c_str());
      return placed();
    }
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
      fail("cannot move into place", path_, errno);
    // Neither (a FAT drive): looked at just before the move.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) return false;
    if (::rename(named_.c_str(), path_.c_str()) != 0) fail("cannot move into place", path_, errno);
    return placed();
  }

  // Puts the file in place of what has the name `path`, whatever that is.
  void replace() {
    if (named_.empty()) {
      // A rename needs a name: the file has a hidden one only for the moment between the two calls.
      for (int tries = 0;; ++tries) {
        std::string tmpl = hiddenName(path_).string();
        fillTemplate(tmpl);
        if (::linkat(AT_FDCWD, selfPath().c_str(), AT_FDCWD, tmpl.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          named_ = tmpl;
          break;
        }
        if (errno != EEXIST || tries >= 100) fail("cannot replace", path_, errno);
      }
    }
    if (::rename(named_.c_str(), path_.c_str()) != 0) fail("cannot replace", path_, errno);
    placed();
  }

  FileIdentity identity;

 private:
  static fs::path folderOf(const fs::path& path) {
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
  }
  static fs::path hiddenName(const fs::path& path) {
    // Appended piece by piece: GCC 12 at -O3 sees a false overlap (-Wrestrict) in "." + name.
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    return folderOf(path) / name;
  }
  // Six random letters in place of the template's "XXXXXX".
  static void fillTemplate(std::string& tmpl) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::minstd_rand random(static_cast<unsigned>(std::random_device{}()));
    for (std::size_t i = tmpl.size() - 6; i < tmpl.size(); ++i) tmpl[i] = letters[random() % 62];
  }
  std::string selfPath() const { return "/proc/self/fd/" + std::to_string(file_.fd); }
  void closeFile() {
    const int fd = std::exchange(file_.fd, -1);
    ::close(fd);  // on disk already (fsync)
  }
  bool placed() {
    named_.clear();
    closeFile();
    return true;
  }
  [[noreturn]] void cleanup(const std::string& what, int code) {
    if (!named_.empty()) ::unlink(named_.c_str());
    named_.clear();
    fail(what, path_, code);
  }

  fs::path path_;
  Fd file_;
  fs::path named_;  // the hidden name it has, if any
};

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

bool fileIsUnchanged(const fs::path& path, const WrittenFile& written) {
  // Looked at by name first: something else there (a pipe, a link) is never opened.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || identityOf(st) != written.identity)
    return false;
  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || identityOf(st) != written.identity) return false;
  // The times say little (a tool may set them back): the bytes decide. A read that fails is no proof.
  std::string bytes(written.bytes.size() + 1, '\0');
  std::size_t read = 0;
  while (read < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + read, bytes.size() - read);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    read += static_cast<std::size_t>(n);
  }
  return read == written.bytes.size() && std::string_view(bytes.data(), read) == written.bytes;
}

std::optional<FileIdentity> writeFileAtomicallyUnlessTaken(const fs::path& path, std::string_view text,
                                                           const WrittenFile* replacing, FileMode mode) {
  // Nothing is written when the name is already another file's.
  const auto mayReplace = [&] { return replacing && fileIsUnchanged(path, *replacing); };
  if (fileIdentity(path) && !mayReplace()) return std::nullopt;
  PendingFile file(path, std::span<const char>(text.data(), text.size()), mode);
  // Looked at again just before the move: the name may have changed hands while the text was written.
  if (!fileIdentity(path)) {
    if (!file.placeUnlessTaken()) return std::nullopt;
  } else if (mayReplace()) {
    file.replace();
  } else {
    return std::nullopt;
  }
  syncFolderOf(path);
  return file.identity;
}

void writeFileAtomically(const fs::path& path, std::span<const char> bytes, FileMode mode) {
  PendingFile file(path, bytes, mode);
  file.replace();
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

bool renameUnlessTaken(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail("cannot rename", from, errno);
  // A file system that cannot refuse to replace in a rename: a second name refuses as well (files only).
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) fail("cannot rename", from, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());  // the file keeps its other name
      return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) fail("cannot rename", from, errno);
  }
  // Neither (a FAT drive, or a folder there): looked at just before the rename.
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot rename", from, errno);
  return true;
}

fs::path moveAside(const fs::path& path, std::string_view label) {
  const std::string name = path.filename().string();
  for (int n = 1;; ++n) {
    const std::string suffix = n == 1 ? std::string(label) : std::string(label) + " " + std::to_string(n);
    const fs::path aside = path.parent_path() / (name + " (" + suffix + ")");
    if (renameUnlessTaken(path, aside)) return aside;
    if (n >= 10'000) fail("cannot find a free name beside", path, EEXIST);
  }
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
