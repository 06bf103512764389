#pragma once
// The text of a stored error, for logs and published error properties.

#include <exception>
#include <string>

namespace foundation {

// what() of the error; empty for no error; "Unknown error" for something that is not a std::exception.
inline std::string describeError(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace foundation
