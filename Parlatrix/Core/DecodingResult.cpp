/*
 * Provides one shared, default-built DecodingResult for callers that need an empty result.
 */
#include "Parlatrix/Core/DecodingResult.hpp"

namespace Parlatrix {

const DecodingResult& DecodingResult::emptyResults() {
  static const DecodingResult empty{};
  return empty;
}

}  // namespace Parlatrix
