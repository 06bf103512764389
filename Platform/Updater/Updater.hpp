#pragma once
// The software-update check: reads an update feed over https from a configured address, downloads a
// newer version's archive and accepts it only when its Ed25519 signature verifies against the update
// key. There is no feed address built in: without one the check says so and does nothing.
//
// The feed is a JSON object:
//   {"version": "1.2.0", "url": "https://.../Tonwick-1.2.0.tar.gz", "signature": "<base64, 64 bytes>",
//    "notes": "..."}
// The signature is a detached Ed25519 signature of the archive's bytes.
//
// Threads: checkNow() blocks (network); run it on a worker thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/Net/HttpClient.hpp"

namespace updater {

// The key the project signs its releases with (base64 of the 32-byte Ed25519 public key); the
// "updatePublicKey" setting holds it unless the user replaces it.
extern const char* const defaultPublicKey;

struct UpdateItem {
  std::string version;  // the display version, e.g. "1.2.0"
  std::string url;
  std::string signature;
  std::string notes;
};

class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UpdaterOptions {
  std::string feedUrl;         // empty: no update source is configured
  std::string publicKey;       // base64; defaultPublicKey when empty
  std::string currentVersion;  // the running version
  std::filesystem::path downloadFolder;
  net::ClientOptions client;
  // Ends the feed's request and the archive's download within about a second (CancellationError).
  std::optional<foundation::CancellationToken> cancellation;
};

struct CheckResult {
  // alreadyDownloaded: the newer version's verified archive was already there from an earlier check;
  // nothing was fetched again and nothing reported again.
  enum class Outcome { noSourceConfigured, upToDate, downloaded, alreadyDownloaded };
  Outcome outcome = Outcome::noSourceConfigured;
  std::optional<UpdateItem> item;
  std::filesystem::path file;  // the verified archive (downloaded)
  std::string message;         // a sentence for the user
};

class Updater {
 public:
  // `didDownload` runs (on the checking thread) once for every archive downloaded whose signature
  // verified; an archive kept from an earlier check is neither fetched nor reported again.
  Updater(UpdaterOptions options, std::function<void(const UpdateItem&)> didDownload = {});

  // Fetches the feed and, when it names a newer version, downloads and verifies its archive. A bad
  // signature removes the file and throws. Throws UpdateError (with a sentence for the user) or the
  // network's error.
  CheckResult checkNow() const;

  // Parses a feed; throws UpdateError naming what is wrong.
  static UpdateItem parseFeed(const std::string& json);
  // Compares dotted versions numerically ("1.10.0" > "1.9.2"); a missing part counts as 0.
  static int compareVersions(const std::string& a, const std::string& b);
  // True only for a well-formed 64-byte signature and 32-byte key that verify the bytes.
  static bool verifySignature(const std::string& bytes, const std::string& signatureBase64,
                              const std::string& publicKeyBase64);

 private:
  UpdaterOptions options_;
  std::function<void(const UpdateItem&)> didDownload_;
};

}  // namespace updater
