#pragma once
// Errors of the audio file writer; what() is the text shown to the user.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Tonwick {

class FileWriterError : public std::runtime_error {
 public:
  enum class Case {
    fileCreationFailed,         // status
    formatConfigurationFailed,  // status
    writeFailed,                // status
    fileNotOpen,
    invalidFormat,
    unsupportedFormat,
    invalidBuffer,
  };

  static FileWriterError fileCreationFailed(std::int32_t status) {
    return {Case::fileCreationFailed, status};
  }
  static FileWriterError formatConfigurationFailed(std::int32_t status) {
    return {Case::formatConfigurationFailed, status};
  }
  static FileWriterError writeFailed(std::int32_t status) { return {Case::writeFailed, status}; }
  static FileWriterError fileNotOpen() { return {Case::fileNotOpen, 0}; }
  static FileWriterError invalidFormat() { return {Case::invalidFormat, 0}; }
  static FileWriterError unsupportedFormat() { return {Case::unsupportedFormat, 0}; }
  static FileWriterError invalidBuffer() { return {Case::invalidBuffer, 0}; }

  Case errorCase() const { return case_; }
  // The system's errno (ENOSPC, EACCES, ...) or the encoder's code; 0 for the cases without one.
  std::int32_t status() const { return status_; }
  // What the encoder or the system said, for logs (may be empty).
  const std::string& detail() const { return detail_; }
  FileWriterError& withDetail(std::string detail) {
    detail_ = std::move(detail);
    return *this;
  }

  static std::string describe(Case errorCase, std::int32_t status);

  friend bool operator==(const FileWriterError& a, const FileWriterError& b) {
    return a.case_ == b.case_ && a.status_ == b.status_;
  }

 private:
  FileWriterError(Case errorCase, std::int32_t status)
      : std::runtime_error(describe(errorCase, status)), case_(errorCase), status_(status) {}

  Case case_;
  std::int32_t status_;
  std::string detail_;
};

}  // namespace Tonwick
