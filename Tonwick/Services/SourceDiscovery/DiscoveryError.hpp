#pragma once
// Errors of source discovery; what() is the user-facing description.

#include <stdexcept>

namespace Tonwick {

class DiscoveryError : public std::runtime_error {
 public:
  enum class Case { screenCaptureNotAvailable, deviceEnumerationFailed };
  explicit DiscoveryError(Case c);
  Case errorCase() const { return case_; }
  static const char* description(Case c);

 private:
  Case case_;
};

}  // namespace Tonwick
