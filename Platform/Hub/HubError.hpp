#pragma once
// Failures of the model-hub client. what() never holds the access token.

#include <stdexcept>
#include <string>

namespace hub {

class HubError : public std::runtime_error {
 public:
  enum class Case {
    invalidRepositoryId,  // not "<owner>/<name>" with plain segments
    unsafePath,           // a listed path that would leave the repository folder
    repositoryNotFound,   // 404 on a listing
    accessDenied,         // 401 or 403
    rateLimited,          // 429 or 503 after the retries
    invalidListing,       // a listing that is not the hub's JSON, or that does not end
    requestFailed,        // any other network or HTTP failure
    fileError,            // the local files could not be written or read
  };

  HubError(Case errorCase, std::string message, long status = 0)
      : std::runtime_error(std::move(message)), case_(errorCase), status_(status) {}
  Case errorCase() const { return case_; }
  long status() const { return status_; }

 private:
  Case case_;
  long status_;
};

}  // namespace hub
