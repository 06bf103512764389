#pragma once
// A model repository's identifier "<owner>/<name>". Both segments are checked so that the identifier
// can be used as a relative folder path and as URL path segments as it is.

#include <string>
#include <string_view>

namespace hub {

struct RepoId {
  std::string owner;
  std::string name;

  // Throws HubError(invalidRepositoryId) unless the text is exactly two segments of letters, digits,
  // ".", "-" and "_" (neither "." nor "..").
  static RepoId parse(std::string_view text);
  std::string id() const { return owner + "/" + name; }
};

// True for a repository-relative file path that stays inside the repository: not empty, not absolute,
// no empty, "." or ".." segment, no NUL or backslash.
bool isSafeRelativePath(std::string_view path);

// Whole-path glob match as fnmatch(3) without flags: "*" also matches "/".
bool globMatches(std::string_view pattern, std::string_view path);

}  // namespace hub
