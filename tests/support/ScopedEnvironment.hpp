#pragma once
// Environment variables changed for a scope: set() (or, with no value, removal) keeps the earlier value,
// and the destructor (or restore()) puts every earlier value back, last change first.
//
//   testsupport::ScopedEnvironment env("HOME", dir.string());   // one variable for the scope
//   env.set("http_proxy", std::nullopt);                        // more, or removed ones

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  // A null value removes the variable.
  ScopedEnvironment(const std::string& name, const char* value) { set(name, value); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() { restore(); }

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
  void set(const std::string& name, const char* value) {
    set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  void restore() {
    while (!saved_.empty()) {
      apply(saved_.back().first, saved_.back().second);
      saved_.pop_back();
    }
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
