#pragma once
// The small speech model trained on synthetic speech (tests/data/whisper/trained-small) and the held-out
// speech files made for it (modelgen/speech-heldout: voices it never heard, sentences it never saw, with the
// planned sentence times), and the word error rate its transcripts are scored by.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"

namespace testsupport {

namespace trainedspeech {

namespace fs = std::filesystem;

inline const fs::path modelSource =
    fs::path(TONWICK_SOURCE_DIR) / "tests" / "data" / "whisper" / "trained-small";
inline const fs::path heldOutFolder = fs::path(TONWICK_BINARY_DIR) / "modelgen" / "speech-heldout";

// The model's four bundles and the multilingual vocabulary files in one folder, as a download leaves them.
inline void assembleModelFolder(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* bundle : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "TextDecoder.mlmodelc",
                             "TextDecoderContextPrefill.mlmodelc"})
    fs::copy(modelSource / bundle, folder / bundle,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const fs::path vocabulary = fs::path(TONWICK_SOURCE_DIR) / "tests" / "data" / "whisper" / "multilingual";
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
    fs::copy_file(vocabulary / file, folder / file, fs::copy_options::overwrite_existing);
}

struct Sentence {
  std::vector<std::string> words;
  double start = 0;
  double end = 0;
};

struct HeldOutFile {
  fs::path path;
  std::string language;
  double seconds = 0;
  std::vector<Sentence> sentences;

  std::vector<std::string> words() const {
    std::vector<std::string> out;
    for (const auto& s : sentences) out.insert(out.end(), s.words.begin(), s.words.end());
    return out;
  }
};

// One file of the manifest ("en", "it", "long-en"); empty path if the held-out speech was not made.
inline HeldOutFile heldOut(const std::string& name) {
  HeldOutFile file;
  const fs::path manifest = heldOutFolder / "manifest.json";
  if (!fs::exists(manifest)) return file;
  const auto json = foundation::parseJson(foundation::readFile(manifest)).at(name);
  file.path = heldOutFolder / (name + ".wav");
  file.language = json.at("language").get<std::string>();
  file.seconds = json.at("seconds").get<double>();
  for (const auto& s : json.at("sentences"))
    file.sentences.push_back({s.at("words").get<std::vector<std::string>>(), s.at("start").get<double>(),
                              s.at("end").get<double>()});
  return file;
}

// The words of a transcript: lower case, punctuation dropped (bytes above ASCII count as letters).
inline std::vector<std::string> normalizedWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u)) {
      word += static_cast<char>(u < 0x80 ? std::tolower(u) : u);
    } else if (c == '\'' && !word.empty()) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// Substitutions, insertions and deletions turning the reference into the hypothesis, over the reference's
// length.
inline double wordErrorRate(const std::vector<std::string>& reference,
                            const std::vector<std::string>& hypothesis) {
  std::vector<std::size_t> row(hypothesis.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
      const std::size_t above = row[j];
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] != hypothesis[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return reference.empty() ? (hypothesis.empty() ? 0.0 : 1.0)
                           : static_cast<double>(row.back()) / static_cast<double>(reference.size());
}

inline std::string joinedWords(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

}  // namespace trainedspeech

}  // namespace testsupport
