#pragma once
// A transcription service on private folders and settings, with a loopback hub that serves speech model
// folders assembled from the generated bundles (the Whisper test encoder with the scripted "speech"
// decoder: every window spells " Hello world" 0.0-1.0 s and " How are you" 1.0-2.5 s, then moves 2.5 s on),
// or the small trained model where words must really be heard.

// clang-format off
// The engine's headers before Qt's: Qt's "emit" keyword would change them.
#include "tests/Parlatrix/Pipeline/PipelineFixture.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <QSettings>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Tonwick/Services/Transcription/SpeakerDiarizationService.hpp"
#include "Tonwick/Services/Transcription/TranscriptionService.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/TrainedSpeech.hpp"

namespace transcriptiontest {

namespace fs = std::filesystem;
using ScopedEnv = testsupport::ScopedEnvironment;

inline constexpr const char* speechRepo = "corvaneco/parlatrix-coreml";

// The hub: the catalogue's "tiny" and "large-v3_turbo" as scripted models, a custom repository
// "someone/custom-models" with a variant "my-variant" and the catalogue's "large-v3", and the tokenizers.
class SpeechHub {
 public:
  // `trained`: the catalogue's models are the small model trained on synthetic speech, which hears words.
  explicit SpeechHub(bool trained = false) {
    if (trained)
      testsupport::trainedspeech::assembleModelFolder(models.path() / "model");
    else
      pipelinetest::assembleModelFolder(models.path() / "model", "speech");
    for (const char* folder : {"openai_whisper-tiny", "openai_whisper-large-v3_turbo"})
      hub.addFolder(speechRepo, models.path() / "model", folder);
    hub.addFolder("someone/custom-models", models.path() / "model", "my-variant");
    hub.addFile("someone/custom-models", "large-v3/config.json", "{}");
    hub.addFile("someone/custom-models", "README.md", "a read-me");
    hub.addFile("someone/only-catalogue", "tiny/config.json", "{}");
    for (const char* repo : {"openai/whisper-base", "openai/whisper-tiny"})
      for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
        hub.addFile(repo, file, foundation::readFile(pipelinetest::tokenizerData / file));
    hub.start();
    endpoint.emplace("HF_ENDPOINT", hub.endpoint());
    registry.emplace("REGISTRY_URL", hub.endpoint());  // the audio-ML engine's downloads
  }

  foundation::TemporaryDirectory models{"transcription-models"};
  testsupport::FakeHub hub;
  std::optional<ScopedEnv> endpoint;
  std::optional<ScopedEnv> registry;
  ScopedEnv noProxy{"http_proxy", std::nullopt};
};

// Private folders for one service: settings file, models, documents, diarization models.
struct ServiceFolders {
  foundation::TemporaryDirectory root{"transcription-service"};
  fs::path settingsFile() const { return root.path() / "Tonwick.conf"; }
  fs::path modelsDirectory() const { return root.path() / "WhisperModels"; }

  Tonwick::TranscriptionService::Options options(const std::string& endpoint) const {
    Tonwick::TranscriptionService::Options o;
    o.settings =
        std::make_shared<QSettings>(QString::fromStdString(settingsFile().string()), QSettings::IniFormat);
    o.modelsDirectory = modelsDirectory();
    o.hubEndpoint = endpoint;
    o.documentsDirectory = root.path() / "Documents";
    o.diarizationModelsDirectory = root.path() / "SonarchModels";
    return o;
  }
};

// Runs an asynchronous operation of the service to its completion.
template <typename Start>
void await(Start start,
           std::chrono::milliseconds timeout = testsupport::sanitizerScaled(std::chrono::seconds(120))) {
  bool finished = false;
  start([&finished] { finished = true; });
  ASSERT_TRUE(testsupport::waitUntil([&] { return finished; }, timeout));
}

// The generated speaker models ("small") and the held-out recordings of several voices.
inline const fs::path diarizationData = fs::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization";

// The first held-out recording (16 kHz mono) and its number of voices.
inline std::pair<std::vector<float>, std::int64_t> heldOutRecording() {
  const fs::path folder = diarizationData / "heldout";
  if (!fs::exists(folder / "manifest.json")) {
    ADD_FAILURE() << "missing " << folder
                  << ": build the modelgen_diarization target (needs espeak-ng and python3-torch)";
    return {};
  }
  const auto manifest = foundation::parseJson(foundation::readFile(folder / "manifest.json"));
  const auto& first = manifest["recordings"][0];
  const auto raw = foundation::readFile(folder / (first["name"].get<std::string>() + ".f32"));
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return {std::move(samples), first["speakers"].get<std::int64_t>()};
}

// A test diarizer with the application's models: it prepares and finds them as the application's does, and
// its runs are the test's own.
class RealModelsDiarizer : public Tonwick::OfflineDiarizing {
 public:
  void prepareModels(const fs::path& directory, const foundation::CancellationToken& cancellation,
                     bool mayDownload) override {
    real_->prepareModels(directory, cancellation, mayDownload);
  }
  bool hasModels(const fs::path& directory) override { return real_->hasModels(directory); }

 private:
  std::shared_ptr<Tonwick::OfflineDiarizing> real_ = Tonwick::makeOfflineDiarizer();
};

// A transcript with one segment every two seconds over the recording.
inline Tonwick::TranscriptionResult transcriptOver(double seconds) {
  Tonwick::TranscriptionResult r;
  r.text = "parole";
  r.language = "it";
  r.modelName = "tiny";
  r.audioDuration = seconds;
  for (double t = 0; t + 2 <= seconds; t += 2)
    r.segments.push_back({"s" + std::to_string(int(t)), "parola", t, t + 2});
  return r;
}

// Every regular file below `folder` with its bytes, by its path below the folder.
inline std::map<std::string, std::string> filesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file())
      files[it->path().lexically_relative(folder).generic_string()] = foundation::readFile(it->path());
  return files;
}

inline std::string errorText(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return {};
}

}  // namespace transcriptiontest
