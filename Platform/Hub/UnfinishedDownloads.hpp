#pragma once
// How a folder that a download fills tells "finished" from "cut off". A file is fetched into its partial
// file "<file>.incomplete" and renamed into place only when complete; before the first byte of a download
// is fetched, every file it will fetch gets its (empty) partial file. So wherever a download stops —
// before its first file, between two files, inside one, or before a last side file — the folder holds a
// partial file until a later download completes it, even when the process was killed. A folder placed by
// hand holds none and counts as finished.

#include <filesystem>
#include <vector>

namespace hub {

// Creates the missing partial files of `destinations` (and their folders); existing ones keep their bytes
// for a resume. Throws foundation::FileError.
void reservePartialFiles(const std::vector<std::filesystem::path>& destinations);

// Whether a partial file lies anywhere below `folder`.
bool hasUnfinishedDownload(const std::filesystem::path& folder);

// The files below `folder` whose partial file is there, as the paths of the files they stand for.
std::vector<std::filesystem::path> unfinishedFiles(const std::filesystem::path& folder);

// Removes the partial file of `destination` and the ETag file beside it, if any.
void forgetPartialFile(const std::filesystem::path& destination);

}  // namespace hub
