#pragma once
// Fetches single files over HTTP: ensure() makes sure a described file is at its destination, and
// fetchData() fetches a resource into memory. Both check the status; nothing is retried. Also here:
// compatPrediction(), one model prediction run as an asynchronous operation.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/PredictionOptions.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

class AssetDownloader {
 public:
  AssetDownloader() = delete;

  // The body in memory, handed to a writer; or in a temporary file, handed to a mover. Both may throw.
  using DataWriter = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
  using FileMover = std::function<void(const std::filesystem::path& temporaryFile,
                                       const std::filesystem::path& destination)>;
  using TransferMode = std::variant<DataWriter, FileMover>;

  struct Descriptor {
    std::string description;
    std::string remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists;
    TransferMode transferMode;
  };

  // "Unexpected response (status <code>) while downloading <description>"; -1 when nothing HTTP came back.
  class Error : public std::runtime_error {
   public:
    Error(std::string description, long statusCode);
    const std::string& description() const { return description_; }
    long statusCode() const { return statusCode_; }

   private:
    std::string description_;
    long statusCode_;
  };

  // Writes the bytes atomically (a temporary file renamed over the destination).
  static const DataWriter defaultDataWriter;
  // Removes a file at the destination, then moves the temporary file there.
  static const FileMover defaultFileMover;

  // Returns the destination. Transfer, folder and payload failures pass out as they are.
  static std::filesystem::path ensure(const Descriptor& descriptor, const net::HttpClient& session,
                                      const AppLogger& logger);
  static std::string fetchData(const std::string& url, const std::string& description,
                               const net::HttpClient& session, const AppLogger& logger);
};

// Runs one prediction of `model` on a thread of its own: the future gives the model's own result for the
// same input and options, or its failure unchanged. The operation shares the model and the input, so the
// caller may let go of either before it ends.
std::future<ml::DictionaryFeatureProvider> compatPrediction(std::shared_ptr<const ml::Model> model,
                                                            std::shared_ptr<const ml::FeatureProvider> input,
                                                            ml::PredictionOptions options = {});

}  // namespace Sonarch
