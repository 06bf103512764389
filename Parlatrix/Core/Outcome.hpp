#pragma once
// Either a success value or an error: the per-input result of the batch operations.

#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace Parlatrix {

template <typename T>
class Outcome {
 public:
  static Outcome success(T value) { return Outcome(std::in_place_index<0>, std::move(value)); }
  static Outcome failure(std::exception_ptr error) {
    return Outcome(std::in_place_index<1>, std::move(error));
  }

  bool isSuccess() const { return content_.index() == 0; }
  const T& value() const { return std::get<0>(content_); }
  T& value() { return std::get<0>(content_); }
  std::exception_ptr error() const { return isSuccess() ? nullptr : std::get<1>(content_); }

  // The error's plain description (empty for a success).
  std::string errorDescription() const {
    if (isSuccess()) return {};
    try {
      std::rethrow_exception(std::get<1>(content_));
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown error";
    }
  }

 private:
  template <std::size_t I, typename V>
  Outcome(std::in_place_index_t<I> index, V&& v) : content_(index, std::forward<V>(v)) {}
  std::variant<T, std::exception_ptr> content_;
};

}  // namespace Parlatrix
