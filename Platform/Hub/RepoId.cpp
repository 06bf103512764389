/*
 * Checks repository ids and listed file paths before they become local folder paths and URL
 * segments, and matches paths against glob patterns with fnmatch.
 */
#include "Platform/Hub/RepoId.hpp"

#include <fnmatch.h>

#include <cctype>

#include "Platform/Hub/HubError.hpp"

namespace hub {
namespace {

bool isSafeSegment(std::string_view segment) {
  // Segments longer than 96 characters are rejected; the unsigned char loop variable keeps bytes
  // above 127 valid input to isalnum.
  if (segment.empty() || segment == "." || segment == ".." || segment.size() > 96) return false;
  for (unsigned char c : segment)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

RepoId RepoId::parse(std::string_view text) {
  // Only the first slash splits, so "a/b/c" gives name "b/c", which fails isSafeSegment because
  // "/" is not an allowed character.
  const auto slash = text.find('/');
  if (slash != std::string_view::npos) {
    const auto owner = text.substr(0, slash), name = text.substr(slash + 1);
    if (isSafeSegment(owner) && isSafeSegment(name)) return RepoId{std::string(owner), std::string(name)};
  }
  throw HubError(HubError::Case::invalidRepositoryId, "Invalid repository id: \"" + std::string(text) + "\"");
}

bool isSafeRelativePath(std::string_view path) {
  // Empty segments reject "a//b" and "a/", and "." rejects "./a".
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    const auto segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (char c : path)
    if (c == '\0' || c == '\\') return false;
  return true;
}

bool globMatches(std::string_view pattern, std::string_view path) {
  const std::string p(pattern), s(path);
  // Copied into std::string for NUL-terminated arguments; any nonzero result, a mismatch or an
  // error, counts as no match.
  return ::fnmatch(p.c_str(), s.c_str(), 0) == 0;
}

}  // namespace hub
