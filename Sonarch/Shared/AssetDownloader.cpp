/*
 * Fetches a remote file to a local path unless it is already present, and fetches small bodies
 * into memory. ensure picks one of two transfer modes from the descriptor. A DataWriter receives
 * the whole body as a string, and a FileMover receives a temporary file the client downloaded to.
 * HTTP status and bad-URL errors become AssetDownloader::Error, and temporary files are removed on
 * both success and failure. compatPrediction runs a model prediction on its own thread and returns
 * its future.
 */
#include "Sonarch/Shared/AssetDownloader.hpp"

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/Net/Url.hpp"

namespace Sonarch {
namespace fs = std::filesystem;

namespace {

// Status failures and answers that are not HTTP become the downloader's error; others pass out.
[[noreturn]] void rethrowAsResponseError(const net::NetError& e, const std::string& description) {
  using C = net::NetError::Case;
  // A status failure carries the server's code; an invalid URL or unsupported scheme reports −1.
  if (e.errorCase() == C::httpStatus) throw AssetDownloader::Error(description, e.status());
  if (e.errorCase() == C::invalidURL || e.errorCase() == C::unsupportedScheme)
    throw AssetDownloader::Error(description, -1);
  // Every other network error leaves as net::NetError.
  throw e;
}

void moveFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Rename is tried first. Only a cross-device failure falls back to copying and then removing the
  // source; any other error is thrown with both paths.
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link)
    throw fs::filesystem_error("Cannot move the download into place", from, to, ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::remove(from);
}

}  // namespace

AssetDownloader::Error::Error(std::string description, long statusCode)
    : std::runtime_error("Unexpected response (status " + std::to_string(statusCode) +
                         ") while downloading " + description),
      description_(std::move(description)),
      statusCode_(statusCode) {}

const AssetDownloader::DataWriter AssetDownloader::defaultDataWriter = [](const std::string& bytes,
                                                                          const fs::path& destination) {
  foundation::writeFileAtomically(destination, std::string_view(bytes));
};

const AssetDownloader::FileMover AssetDownloader::defaultFileMover = [](const fs::path& temporaryFile,
                                                                        const fs::path& destination) {
  // An existing destination is removed first, so the move replaces it.
  if (fs::exists(destination)) fs::remove(destination);
  moveFile(temporaryFile, destination);
};

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const net::HttpClient& session,
                                 const AppLogger& logger) {
  const auto& destination = descriptor.destinationURL;
  std::error_code ec;
  // Only a regular file counts as present. An error while checking is swallowed through `ec`, and
  // the download goes ahead.
  if (descriptor.skipIfExists && fs::is_regular_file(destination, ec)) return destination;
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
  logger.info("Downloading " + descriptor.description + "\u2026");
  net::HttpRequest request;
  request.url = descriptor.remoteURL;
  // The variant in the descriptor decides the mode; anything that is not a DataWriter must be a
  // FileMover.
  if (const auto* writer = std::get_if<DataWriter>(&descriptor.transferMode)) {
    std::string body;
    try {
      body = session.get(request).body;
    } catch (const net::NetError& e) {
      rethrowAsResponseError(e, descriptor.description);
    }
    (*writer)(body, destination);
  } else {
    const auto& mover = std::get<FileMover>(descriptor.transferMode);
    // A unique name in the temporary folder keeps concurrent downloads apart.
    const fs::path temporary = fs::temp_directory_path() / ("sonarch-asset-" + foundation::makeUuid());
    try {
      session.download(request, temporary, {}, false);
    } catch (const net::NetError& e) {
      // The client's partial file is removed before the error is translated; failures to remove it
      // are ignored.
      fs::remove(net::HttpClient::partialPath(temporary), ec);
      rethrowAsResponseError(e, descriptor.description);
    }
    try {
      // A failing mover leaves no temporary behind and its exception passes out unchanged.
      mover(temporary, destination);
    } catch (...) {
      fs::remove(temporary, ec);
      throw;
    }
    // Harmless when the move already consumed the file.
    fs::remove(temporary, ec);
  }
  logger.info("Cached " + descriptor.description + " to " + destination.string());
  return destination;
}

std::string AssetDownloader::fetchData(const std::string& url, const std::string& description,
                                       const net::HttpClient& session, const AppLogger& logger) {
  // The URL is logged in redacted form.
  logger.debug("Fetching " + description + " from " + net::redactedUrl(url));
  net::HttpRequest request;
  request.url = url;
  try {
    return session.get(request).body;
  } catch (const net::NetError& e) {
    // rethrowAsResponseError never returns, so control cannot fall off the end.
    rethrowAsResponseError(e, description);
  }
}

std::future<ml::DictionaryFeatureProvider> compatPrediction(std::shared_ptr<const ml::Model> model,
                                                            std::shared_ptr<const ml::FeatureProvider> input,
                                                            ml::PredictionOptions options) {
  // Null pointers are refused before a thread is started.
  if (!model || !input) throw std::invalid_argument("compatPrediction needs a model and an input");
  // std::launch::async runs on a new thread, and the captured shared pointers keep the model and
  // input alive until it ends. An exception from prediction is rethrown by the future's get.
  return std::async(std::launch::async,
                    [model = std::move(model), input = std::move(input), options = std::move(options)] {
                      return model->prediction(*input, options);
                    });
}

}  // namespace Sonarch
