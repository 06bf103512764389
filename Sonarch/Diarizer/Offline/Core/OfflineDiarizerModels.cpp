/*
 * Locates, checks and loads the offline diarizer's model set on disk. load may first fetch the
 * PLDA parameters missing beside already whole bundles, then loads three bundles on all compute
 * units and the filter bank on the CPU only, and finally decodes the psi vector. isComplete and
 * brokenFile inspect the same files without loading weights. pldaParametersFile alone decides
 * where the parameters live, and loadPLDAPsi reads them through decodeBase64 as little-endian
 * 32-bit floats.
 */
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonarch/ModelNames.hpp"
#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/DownloadUtils.hpp"

namespace Sonarch {

namespace {

// Built on the first call and shared by every later one; C++ makes that first construction safe
// across threads.
const AppLogger& logger() {
  static const AppLogger instance("OfflineDiarizerModels");
  return instance;
}

// Standard Base64; characters outside the alphabet (line breaks, blanks) are skipped. nullopt when the
// text ends in the middle of a group that cannot hold a byte.
std::optional<std::string> decodeBase64(const std::string& text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    int value;
    if (ch >= 'A' && ch <= 'Z') {
      value = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      value = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      value = ch - '0' + 52;
    } else if (ch == '+') {
      value = 62;
    } else if (ch == '/') {
      value = 63;
    } else {
      continue;
    }
    // Each character adds six bits; once eight or more are waiting, the top eight become one byte
    // and the remainder stays in the low bits.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Five characters bring 30 bits: three bytes take 24 and six are left, so the text is refused;
  // after two or three characters the 4 or 2 leftover bits are dropped.
  if (bits >= 6) return std::nullopt;  // a lone sixth of a group carries no byte
  return out;
}

std::string twoDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

std::filesystem::path OfflineDiarizerModels::defaultModelsDirectory() {
  return foundation::applicationSupportDirectory() / "Sonarch" / "Models";
}

namespace {

std::optional<std::filesystem::path> pldaParametersFile(const std::filesystem::path& directory) {
  // The directory itself is tried before the two subfolders, and the first existing file wins;
  // with an error_code, a path that cannot be checked counts as absent instead of throwing.
  for (const auto& candidate :
       {directory / "plda-parameters.json", directory / "speaker-diarization-coreml" / "plda-parameters.json",
        directory / "speaker-diarization-offline" / "plda-parameters.json"}) {
    std::error_code error;
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

bool OfflineDiarizerModels::isComplete(const std::filesystem::path& directory) {
  return DownloadUtils::isModelSetComplete(Repo::diarizer, directory, std::string("offline")) &&
         pldaParametersFile(directory).has_value();
}

std::optional<std::string> OfflineDiarizerModels::brokenFile(const std::filesystem::path& directory) {
  // A set that is not complete reports nothing, so a half-downloaded folder is never called
  // damaged.
  if (!isComplete(directory)) return std::nullopt;
  namespace names = ModelNames::OfflineDiarizer;
  const auto cache = directory / Repo(Repo::diarizer).folderName();
  // Bundles are checked in this fixed order and only the first fault is reported; its missing flag
  // picks the wording.
  for (const auto& name :
       {names::segmentationFile, names::fbankFile, names::embeddingFile, names::pldaRhoFile})
    if (const auto fault = ml::Model::inspectBundle(cache / name))
      return std::string(fault->missing ? "Model file not found at " : "Model file damaged at ") +
             fault->file.string();
  // The parameters have no framing to inspect, so they are decoded in full, and any exception from
  // reading, parsing or decoding counts as damage.
  try {
    loadPLDAPsi(directory);
  } catch (const std::exception&) {
    return "Model file damaged at " + pldaParametersFile(directory).value_or(directory).string();
  }
  return std::nullopt;
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<std::filesystem::path>& directory,
                                                  const std::optional<ml::ModelConfiguration>&,
                                                  const foundation::CancellationToken* cancellation,
                                                  bool mayDownload) {
  const auto base = directory ? *directory : defaultModelsDirectory();
  logger().info("Loading offline diarization models from " + base.string());
  // The timer starts before any download, so compilationDuration includes fetching time.
  const auto start = std::chrono::steady_clock::now();
  // Bundles without their PLDA parameters (a cache an older build left): the download completes the set,
  // fetching only what is missing.
  if (mayDownload && DownloadUtils::isModelSetComplete(Repo::diarizer, base, std::string("offline")) &&
      !pldaParametersFile(base)) {
    // Reached only when downloads are allowed, the bundles are whole and the parameters file is
    // absent.
    logger().info("PLDA parameters missing beside the bundles in " + base.string() + "; completing the set");
    DownloadUtils::downloadRepo(Repo::diarizer, base, std::string("offline"), cancellation);
  }
  namespace names = ModelNames::OfflineDiarizer;
  // The filter bank is loaded by a second call below because it is held to the CPU.
  auto group = DownloadUtils::loadModels(
      Repo::diarizer, {names::segmentationFile, names::embeddingFile, names::pldaRhoFile}, base,
      ml::ComputeUnits::all, std::string("offline"), cancellation, mayDownload);
  // A file absent from the loader's map, or mapped to a null model, throws modelNotLoaded with the
  // short name, so no half-filled set is returned.
  auto take = [](DownloadUtils::LoadedModels& models, const std::string& file, const std::string& name) {
    auto it = models.find(file);
    if (it == models.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(name);
    return it->second;
  };
  OfflineDiarizerModels models;
  models.segmentationModel = take(group, names::segmentationFile, "Segmentation");
  models.embeddingModel = take(group, names::embeddingFile, "Embedding");
  models.pldaRhoModel = take(group, names::pldaRhoFile, "PldaRho");
  auto fbank = DownloadUtils::loadModels(Repo::diarizer, {names::fbankFile}, base, ml::ComputeUnits::cpuOnly,
                                         std::string("offline"), cancellation, mayDownload);
  models.fbankModel = take(fbank, names::fbankFile, "FBank");
  models.pldaPsi = loadPLDAPsi(base);
  models.compilationDuration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger().info("Offline diarization models ready (compile: " + twoDecimals(models.compilationDuration) +
                "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
  return models;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const std::filesystem::path& directory) {
  const auto found = pldaParametersFile(directory);
  if (!found) {
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " +
                                                    directory.string());
  }
  const auto json = foundation::parseJson(foundation::readFile(*found));
  const auto failed = [] {
    return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
  };
  // Any shape other than tensors.psi.data_base64 as a string, or Base64 ending mid-group, throws
  // the same decode error.
  if (!json.is_object() || !json.contains("tensors") || !json["tensors"].is_object()) throw failed();
  const auto& tensors = json["tensors"];
  if (!tensors.contains("psi") || !tensors["psi"].is_object()) throw failed();
  const auto& psi = tensors["psi"];
  if (!psi.contains("data_base64") || !psi["data_base64"].is_string()) throw failed();
  const auto bytes = decodeBase64(psi["data_base64"].get<std::string>());
  if (!bytes) throw failed();
  // Bytes past the last multiple of four are not read: 10 bytes give 2 values.
  if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
  std::vector<double> values(bytes->size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    // Byte 3 ends up highest whatever the host's byte order: bytes 00 00 80 3F give bits
    // 0x3F800000, which memcpy turns into the float 1.0 before it widens to double.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>((*bytes)[i * 4 + b]);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    values[i] = value;
  }
  return values;
}

}  // namespace Sonarch
