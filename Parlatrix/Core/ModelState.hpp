/*
 * Names the stages a model passes through and maps each one to its display text. prewarming and
 * prewarmed display as "Specializing" and "Specialized".
 */
#pragma once
#include <string_view>

namespace Parlatrix {

enum class ModelState {
  unloading,
  unloaded,
  loading,
  loaded,
  prewarming,
  prewarmed,
  downloading,
  downloaded
};

constexpr std::string_view description(ModelState state) {
  switch (state) {
    case ModelState::unloading:
      return "Unloading";
    case ModelState::unloaded:
      return "Unloaded";
    case ModelState::loading:
      return "Loading";
    case ModelState::loaded:
      return "Loaded";
    case ModelState::prewarming:
      return "Specializing";
    case ModelState::prewarmed:
      return "Specialized";
    case ModelState::downloading:
      return "Downloading";
    case ModelState::downloaded:
      return "Downloaded";
  }
  // Reached only for a value outside the eight enumerators, such as one cast from an integer.
  return "";
}

}  // namespace Parlatrix
