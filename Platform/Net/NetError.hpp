#pragma once
// Failures of an HTTP transfer. what() is the text shown to users and written to logs; it never holds
// credentials (URLs are shown without their user information).

#include <optional>
#include <stdexcept>
#include <string>

namespace net {

class NetError : public std::runtime_error {
 public:
  enum class Case {
    invalidURL,         // not an http(s) URL
    unsupportedScheme,  // a redirect to something other than http or https
    connectionFailed,   // name resolution, connect or transfer failure
    tlsFailure,         // the server's certificate could not be verified, or the handshake failed
    timedOut,           // connect timeout, stalled transfer or total time exceeded
    httpStatus,         // a non-2xx answer
    truncatedBody,      // fewer bytes than the server announced
    tooManyRedirects,
    bodyTooLarge,  // more than the caller allows in memory
    fileError,     // the destination file could not be written
  };

  NetError(Case errorCase, std::string message, long status = 0,
           std::optional<double> retryAfterSeconds = std::nullopt)
      : std::runtime_error(std::move(message)),
        case_(errorCase),
        status_(status),
        retryAfter_(retryAfterSeconds) {}

  Case errorCase() const { return case_; }
  // The HTTP status for httpStatus errors, else 0.
  long status() const { return status_; }
  // The server's Retry-After, in seconds, when it sent one with a 429 or 503.
  std::optional<double> retryAfterSeconds() const { return retryAfter_; }

 private:
  Case case_;
  long status_;
  std::optional<double> retryAfter_;
};

}  // namespace net
