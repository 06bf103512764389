#pragma once
// One stored value guarded by its own lock: reads copy it out, writes replace it, and an in-place
// change runs entirely under the lock, so two concurrent changes never lose one another.
// Copies of the wrapper share the lock and carry their own value.

#include <memory>
#include <type_traits>
#include <utility>

#include "Parlatrix/Utilities/UnfairLock.hpp"
#include "Platform/Foundation/Json.hpp"

namespace Parlatrix {

template <typename Value>
class TranscriptionPropertyLock {
 public:
  TranscriptionPropertyLock() : lock_(std::make_shared<UnfairLock>()) {}
  explicit TranscriptionPropertyLock(Value wrappedValue)
      : lock_(std::make_shared<UnfairLock>()), value_(std::move(wrappedValue)) {}
  TranscriptionPropertyLock(const TranscriptionPropertyLock& other)
      : lock_(other.lock_), value_(other.wrappedValue()) {}
  TranscriptionPropertyLock& operator=(const TranscriptionPropertyLock& other) {
    if (this != &other) setWrappedValue(other.wrappedValue());
    return *this;
  }

  Value wrappedValue() const {
    return lock_->withLock([&] { return value_; });
  }

  void setWrappedValue(Value newValue) {
    // The old value is released after the lock, so a costly destructor never holds up readers.
    [[maybe_unused]] Value old = lock_->withLock([&] {
      using std::swap;
      swap(value_, newValue);
      return std::move(newValue);
    });
  }

  // Runs `change` on the stored value with the lock held; returns what it returns. If it throws,
  // the changes it made so far stay. It must not touch this property again.
  template <typename Change>
  decltype(auto) modify(Change&& change) {
    return lock_->withLock([&]() -> decltype(auto) { return std::forward<Change>(change)(value_); });
  }

  // Reads the value in place with the lock held (used for encoding without a copy).
  template <typename Reader>
  decltype(auto) read(Reader&& reader) const {
    return lock_->withLock(
        [&]() -> decltype(auto) { return std::forward<Reader>(reader)(std::as_const(value_)); });
  }

  // Codes as the bare value: `encode` turns the value into JSON with the lock held, so a concurrent
  // write waits for the encoding; `decode` builds a wrapper with a fresh lock from a JSON value.
  template <typename Encode>
  foundation::Json toJson(Encode&& encode) const {
    return read([&](const Value& v) { return foundation::Json(std::forward<Encode>(encode)(v)); });
  }
  template <typename Decode>
  static TranscriptionPropertyLock fromJson(const foundation::Json& json, Decode&& decode) {
    return TranscriptionPropertyLock(std::forward<Decode>(decode)(json));
  }

 private:
  std::shared_ptr<UnfairLock> lock_;
  Value value_{};
};

}  // namespace Parlatrix
