/*
 * Keeps track of unfinished downloads through partial files beside their destinations, named by
 * HttpClient::partialPath. reservePartialFiles creates them along with any missing folders, and
 * unfinishedFiles finds them again by the ".incomplete" suffix and maps each back to its
 * destination. hasUnfinishedDownload asks whether any remain, and forgetPartialFile removes a
 * destination's partial and validator files.
 */
#include "Platform/Hub/UnfinishedDownloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Net/HttpClient.hpp"

namespace hub {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view partialSuffix = ".incomplete";
}

void reservePartialFiles(const std::vector<fs::path>& destinations) {
  for (const auto& destination : destinations) {
    const fs::path partial = net::HttpClient::partialPath(destination);
    std::error_code ec;
    // A destination with no parent part skips folder creation; a folder that cannot be made throws
    // before the open.
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
    if (ec)
      throw foundation::FileError("Cannot create the folder " + destination.parent_path().string(),
                                  ec.value());
    // O_CREAT without O_TRUNC leaves an existing partial file's bytes in place for resuming; the
    // descriptor is closed at once because only the file's presence matters.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw foundation::FileError("Cannot create " + partial.string(), errno);
    ::close(fd);
  }
}

std::vector<fs::path> unfinishedFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  const auto take = [&](const fs::path& path) {
    const std::string name = path.filename().string();
    // A file named exactly ".incomplete" is not taken, so no destination gets an empty name.
    if (name.size() > partialSuffix.size() && name.ends_with(partialSuffix))
      files.push_back(path.parent_path() / name.substr(0, name.size() - partialSuffix.size()));
  };
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return files;
  // Unreadable folders are skipped, and any other iteration error ends the walk quietly with the
  // files found so far.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    if (!it->is_directory(ec)) take(it->path());
  return files;
}

bool hasUnfinishedDownload(const fs::path& folder) {
  return !unfinishedFiles(folder).empty();
}

void forgetPartialFile(const fs::path& destination) {
  std::error_code ec;
  // Errors are ignored, so forgetting a destination that has neither file is harmless.
  fs::remove(net::HttpClient::partialPath(destination), ec);
  fs::remove(net::HttpClient::validatorPath(destination), ec);
}

}  // namespace hub
