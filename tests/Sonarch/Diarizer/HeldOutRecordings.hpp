/*
 * Loads the held-out diarization recordings for tests, each with its samples and its reference
 * speaker turns. loadHeldOutRecordings reads manifest.json for the names and speaker counts. For
 * each name it reads <name>.f32 as raw floats and <name>.json for its turns. When the manifest is
 * absent it records a non-fatal test failure and returns an empty list, so callers get no
 * recordings instead of an exception.
 */
#pragma once
// The held-out synthetic recordings of tools/modelgen/diarization_speech.py (espeak-ng voices no model
// heard in training) with their reference turns, from <build>/modelgen/diarization/heldout.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "tests/support/DiarizationScoring.hpp"

namespace diarizationtest {

struct Recording {
  std::string name;
  std::int64_t speakers = 0;
  std::vector<float> samples;
  std::vector<testsupport::SpeakerTurn> turns;
};

inline std::vector<Recording> loadHeldOutRecordings() {
  const auto folder = std::filesystem::path(TONWICK_BINARY_DIR) / "modelgen" / "diarization" / "heldout";
  if (!std::filesystem::exists(folder / "manifest.json")) {
    ADD_FAILURE() << "missing " << folder
                  << ": build the modelgen_diarization target (needs espeak-ng and python3-torch)";
    return {};
  }
  std::vector<Recording> recordings;
  const auto manifest = foundation::parseJson(foundation::readFile(folder / "manifest.json"));
  for (const auto& entry : manifest["recordings"]) {
    Recording r;
    r.name = entry["name"].get<std::string>();
    r.speakers = entry["speakers"].get<std::int64_t>();
    const auto raw = foundation::readFile(folder / (r.name + ".f32"));
    // Integer division drops any trailing bytes that do not fill a whole float, and the copy keeps
    // the host byte order.
    r.samples.resize(raw.size() / sizeof(float));
    std::memcpy(r.samples.data(), raw.data(), r.samples.size() * sizeof(float));
    const auto reference = foundation::parseJson(foundation::readFile(folder / (r.name + ".json")));
    for (const auto& t : reference["turns"]) {
      // Each reference turn is a three-element array: start and end as numbers, then the speaker
      // label as a string.
      r.turns.push_back({t[0].get<double>(), t[1].get<double>(), t[2].get<std::string>()});
    }
    recordings.push_back(std::move(r));
  }
  return recordings;
}

}  // namespace diarizationtest
