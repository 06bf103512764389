#pragma once
// A signpost interval that ends when the scope does, on success and on failure alike.

#include <string_view>

#include "Parlatrix/Utilities/Logging.hpp"

namespace Parlatrix {

class SignpostScope {
 public:
  SignpostScope(std::string_view name, const Signposter& signposter)
      : name_(name), signposter_(signposter), state_(Logging::beginSignpost(name, signposter)) {}
  ~SignpostScope() { Logging::endSignpost(name_, state_, signposter_); }
  SignpostScope(const SignpostScope&) = delete;
  SignpostScope& operator=(const SignpostScope&) = delete;

 private:
  std::string_view name_;
  const Signposter& signposter_;
  Signposter::IntervalState state_;
};

}  // namespace Parlatrix
