// The offline diarizer end to end.
//  - Speed: N minutes of synthetic speech (the held-out recordings repeated) through the whole pipeline with
//    the real-size bundles (random weights), at 1 and at 8 model threads, each in its own process; prints
//    the ratio to real time, the stage percentages and the peak resident memory at two lengths (memory
//    should not grow with the length of the audio beyond the samples themselves).
//  - Accuracy: the diarization error rate of the small trained models on the held-out set (or on another
//    folder of recordings made by tools/modelgen/diarization_speech.py, --recordings DIR), per recording
//    and for the set.
//
//   OfflineDiarizationBench [--minutes 60] [--short-minutes 10] [--bundles real|small]
//   OfflineDiarizationBench --accuracy [--recordings DIR] [--models DIR]   (accuracy alone)
//   OfflineDiarizationBench --run MINUTES --threads N [--bundles real|small]   (one measurement)
// --bundles small times the small trained models instead of the real-size ones.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "tests/support/DiarizationScoring.hpp"

namespace {

using namespace Sonarch;
const std::filesystem::path modelgen = std::filesystem::path(TONWICK_BINARY_DIR) / "modelgen";

struct Recording {
  std::string name;
  std::vector<float> samples;
  std::vector<testsupport::SpeakerTurn> turns;
  std::int64_t speakers = 0;
};

std::vector<Recording> heldOut(const std::filesystem::path& folder = modelgen / "diarization" / "heldout") {
  std::vector<Recording> out;
  const auto manifest = foundation::parseJson(foundation::readFile(folder / "manifest.json"));
  for (const auto& entry : manifest["recordings"]) {
    const auto name = entry["name"].get<std::string>();
    Recording r;
    r.name = name;
    r.speakers = entry["speakers"].get<std::int64_t>();
    const auto raw = foundation::readFile(folder / (name + ".f32"));
    r.samples.resize(raw.size() / sizeof(float));
    std::memcpy(r.samples.data(), raw.data(), r.samples.size() * sizeof(float));
    const auto reference = foundation::parseJson(foundation::readFile(folder / (name + ".json")));
    for (const auto& t : reference["turns"]) {
      r.turns.push_back({t[0].get<double>(), t[1].get<double>(), t[2].get<std::string>()});
    }
    out.push_back(std::move(r));
  }
  return out;
}

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::filesystem::path bundleFolder(const std::string& bundles) {
  return bundles == "small" ? modelgen / "diarization" / "small" : modelgen / "diarization-bench";
}

int runOnce(double minutes, std::size_t threads, const std::string& bundles) {
  ml::ThreadPool::setThreadCount(threads);
  const auto recordings = heldOut();
  std::vector<float> audio;
  const auto wanted = static_cast<std::size_t>(minutes * 60 * 16000);
  while (audio.size() < wanted) {
    for (const auto& r : recordings) audio.insert(audio.end(), r.samples.begin(), r.samples.end());
  }
  audio.resize(wanted);
  const long before = peakKilobytes();
  OfflineDiarizerManager manager;
  manager.initialize(OfflineDiarizerModels::load(bundleFolder(bundles)));
  const auto start = std::chrono::steady_clock::now();
  const auto result = manager.process(audio);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "%s bundles, %5.1f min, %zu threads: %.1fx real time (%.1f s), peak memory %.0f MB (%.0f MB with the "
      "samples "
      "alone), %zu turns\n",
      bundles.c_str(), minutes, threads, minutes * 60 / seconds, seconds, peakKilobytes() / 1024.0,
      before / 1024.0, result.segments.size());
  std::printf("   stages:");
  for (const auto& [stage, percent] : result.timings->stagePercentages())
    std::printf(" %s %.1f%%", stage.c_str(), percent);
  std::printf("\n");
  return 0;
}

void accuracy(const std::filesystem::path& recordings, const std::filesystem::path& bundles) {
  testsupport::DiarizationScore total;
  int right = 0, count = 0;
  const auto models = OfflineDiarizerModels::load(bundles);
  for (const auto& r : heldOut(recordings)) {
    OfflineDiarizerManager manager;
    manager.initialize(models);
    const auto result = manager.process(r.samples);
    std::vector<testsupport::SpeakerTurn> hypothesis;
    std::set<std::string> ids;
    for (const auto& s : result.segments) {
      hypothesis.push_back({s.startTimeSeconds, s.endTimeSeconds, s.speakerId});
      ids.insert(s.speakerId);
    }
    const auto score = testsupport::scoreDiarization(r.turns, hypothesis);
    std::printf(
        "  %s: %lld speakers, found %zu, DER %.2f%% (missed %.1f s, false alarm %.1f s, confusion %.1f s)\n",
        r.name.c_str(), static_cast<long long>(r.speakers), ids.size(), 100 * score.errorRate(), score.missed,
        score.falseAlarm, score.confusion);
    total += score;
    right += static_cast<std::int64_t>(ids.size()) == r.speakers ? 1 : 0;
    ++count;
  }
  std::printf(
      "small models, %s: DER %.2f%% (missed %.1f s, false alarm %.1f s, confusion %.1f s of %.1f "
      "s), "
      "speaker count right in %d of %d\n",
      recordings.filename().c_str(), 100 * total.errorRate(), total.missed, total.falseAlarm, total.confusion,
      total.scoredSpeech, right, count);
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 60, shortMinutes = 10;
  std::size_t threads = 0;
  double run = 0;
  std::string bundles = "real";
  bool accuracyOnly = false;
  std::filesystem::path recordings = modelgen / "diarization" / "heldout";
  std::filesystem::path smallModels = modelgen / "diarization" / "small";
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--accuracy") {
      accuracyOnly = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string value = argv[++i];
    if (flag == "--minutes") minutes = std::stod(value);
    if (flag == "--short-minutes") shortMinutes = std::stod(value);
    if (flag == "--threads") threads = std::stoul(value);
    if (flag == "--run") run = std::stod(value);
    if (flag == "--bundles") bundles = value;
    if (flag == "--recordings") recordings = value;
    if (flag == "--models") smallModels = value;
  }
  if (bundles != "real" && bundles != "small") {
    std::fprintf(stderr, "--bundles takes real or small\n");
    return 2;
  }
  if (run > 0) return runOnce(run, threads == 0 ? 1 : threads, bundles);
  accuracy(recordings, smallModels);
  if (accuracyOnly) return 0;
  std::fflush(stdout);
  for (std::size_t t : {1u, 8u}) {
    for (double m : {shortMinutes, minutes}) {
      const std::string command = std::string(argv[0]) + " --run " + std::to_string(m) + " --threads " +
                                  std::to_string(t) + " --bundles " + bundles;
      if (std::system(command.c_str()) != 0) return 1;
    }
  }
  return 0;
}
