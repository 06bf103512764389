// The transcript's time line with the small model trained on synthetic speech: whatever a window ends
// with (the silence after the words, the padding of a short window), a transcript holds only segments
// with words, none of them ends after the audio, and its "Durata" is the audio's length, on the file road
// and on the live road (with the language set, and left to the model).

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "Tonwick/Services/Transcription/AudioResampler.hpp"
#include "tests/support/SanitizerTime.hpp"

using namespace Tonwick;
using namespace transcriptiontest;
namespace speech = testsupport::trainedspeech;
using testsupport::waitUntil;

namespace {

struct Recording {
  const char* name;
  double speech;   // seconds of held-out English speech, from its start (0: none)
  double silence;  // seconds of silence after it
};

void PrintTo(const Recording& r, std::ostream* out) {
  *out << r.name;
}

// The cases: a recording of a few seconds of speech (shorter than a window), speech followed by a long
// silence (windows that end in silence), and speech that runs through several windows and then stops.
const Recording recordings[] = {
    {"short_speech", 3.4, 0.0},
    {"speech_then_a_long_silence", 3.4, 25.0},
    {"two_windows_of_speech_then_silence", 14.0, 9.0},
};

std::vector<float> recordingSamples(const Recording& r) {
  const auto said = speech::heldOut("en");
  EXPECT_FALSE(said.path.empty())
      << "the held-out speech (target modelgen_speech_heldout) needs the Debian packages espeak-ng and sox";
  if (said.path.empty()) return {};
  auto samples = AudioResampler::loadAudioFile(said.path);
  EXPECT_GE(double(samples.size()) / 16000, r.speech);
  samples.resize(std::size_t(r.speech * 16000));
  samples.resize(samples.size() + std::size_t(r.silence * 16000), 0.0f);
  return samples;
}

// Every segment holds words and lies inside the audio; the transcript's length is the audio's.
void expectInsideTheAudio(const TranscriptionResult& result, double seconds) {
  EXPECT_NEAR(result.audioDuration, seconds, 0.1);
  for (const auto& s : result.segments) {
    EXPECT_FALSE(speech::normalizedWords(s.text).empty())
        << "a segment without words [" << s.startTime << " - " << s.endTime << "]";
    EXPECT_LE(s.startTime, s.endTime) << s.text;
    EXPECT_GE(s.startTime, 0.0) << s.text;
    EXPECT_LE(s.endTime, seconds + 0.001) << "a segment ends after the audio: " << s.text;
  }
}

std::vector<std::string> wordsOf(const std::vector<TranscriptionSegment>& segments) {
  std::vector<std::string> words;
  for (const auto& s : segments) {
    const auto w = speech::normalizedWords(s.text);
    words.insert(words.end(), w.begin(), w.end());
  }
  return words;
}

class TranscriptTimeline : public testing::TestWithParam<Recording> {
 protected:
  void SetUp() override {
    service = std::make_unique<TranscriptionService>(folders.options(hub.hub.endpoint()));
    service->setSelectedModel("tiny");
    service->setLanguage("en");
    await([&](auto done) { service->ensureModelLoaded([done](bool) { done(); }); });
    ASSERT_TRUE(service->isModelLoaded()) << service->state().message;
  }

  SpeechHub hub{true};
  ServiceFolders folders;
  std::unique_ptr<TranscriptionService> service;
};

}  // namespace

// A file: the Markdown beside it says the file's length and lists only timed words inside it.
TEST_P(TranscriptTimeline, AFilesTranscriptHoldsOnlyWordsInsideTheAudio) {
  const Recording recording = GetParam();
  const auto samples = recordingSamples(recording);
  ASSERT_FALSE(samples.empty());
  const double seconds = double(samples.size()) / 16000;
  const fs::path file = folders.root.path() / (std::string(recording.name) + ".wav");
  pipelinetest::writeWav(file, samples);

  QString markdown, failure;
  bool finished = false;
  QObject::connect(service.get(), &TranscriptionService::fileTranscriptionFinished,
                   [&](const QString&, const QString& path, const QString& error) {
                     markdown = path, failure = error, finished = true;
                   });
  service->transcribeFileToMarkdown(QString::fromStdString(file.string()));
  ASSERT_TRUE(waitUntil([&] { return finished; }, testsupport::sanitizerScaled(std::chrono::seconds(120))));
  ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
  const std::string text = foundation::readFile(markdown.toStdString());
  EXPECT_NE(text.find("**Durata**: " + TranscriptionResult::formatDuration(seconds) + "\n"),
            std::string::npos)
      << text;
  // Every timed line: its times inside the file, words after them.
  const std::regex line(R"(\n\[(\d+):(\d+\.\d+) - (\d+):(\d+\.\d+)\] ([^\n]*))");
  std::vector<std::string> heard;
  int lines = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it, ++lines) {
    const double start = std::stod((*it)[1]) * 60 + std::stod((*it)[2]);
    const double stop = std::stod((*it)[3]) * 60 + std::stod((*it)[4]);
    EXPECT_LE(start, stop) << it->str();
    EXPECT_LE(stop, seconds + 0.001) << "a segment ends after the audio:" << it->str() << "\n" << text;
    const auto words = speech::normalizedWords((*it)[5]);
    EXPECT_FALSE(words.empty()) << "a segment without words:" << it->str() << "\n" << text;
    heard.insert(heard.end(), words.begin(), words.end());
  }
  EXPECT_GT(lines, 0) << "the speech got no words\n" << text;
  // The service's own segments, which the window shows, are the same.
  ASSERT_TRUE(waitUntil([&] { return service->segments().size() == std::size_t(lines); }))
      << service->segments().size() << " segments shown, " << lines << " written";
  for (const auto& s : service->segments()) {
    EXPECT_FALSE(speech::normalizedWords(s.text).empty()) << "a segment without words is shown";
    EXPECT_LE(s.endTime, seconds + 0.001) << s.text;
  }
}

// A live recording with the language set, and one left to the model: the stop's transcript holds only
// timed words inside what was recorded, says its length, and (left to the model) the language it found.
TEST_P(TranscriptTimeline, ALiveTranscriptHoldsOnlyWordsInsideTheRecording) {
  const Recording recording = GetParam();
  const auto samples = recordingSamples(recording);
  ASSERT_FALSE(samples.empty());
  const double seconds = double(samples.size()) / 16000;
  service->setLiveTranscriptionEnabled(true);
  for (const char* language : {"en", "auto"}) {
    SCOPED_TRACE(language);
    service->setLanguage(language);
    await([&](auto done) { service->startLiveTranscription(done); });
    ASSERT_EQ(service->state().kind, TranscriptionState::Kind::transcribing) << service->state().message;
    // As a capture thread hands them on: buffers of 0.1 s.
    std::thread([&] {
      const audio::Format format = audio::Format::standard(16000, 1);
      for (std::size_t at = 0; at < samples.size(); at += 1600) {
        const auto frames = std::uint32_t(std::min<std::size_t>(1600, samples.size() - at));
        audio::PCMBuffer buffer(format, frames);
        buffer.setFrameLength(frames);
        std::copy_n(samples.begin() + std::ptrdiff_t(at), frames, buffer.floatChannelData(0));
        service->receiveAudioBuffer(buffer);
      }
    }).join();
    await([&](auto done) { service->stopLiveTranscription(done); });
    const auto session = service->getResult();
    ASSERT_TRUE(session) << "the speech got no words";
    expectInsideTheAudio(*session, seconds);
    EXPECT_EQ(session->language, "en");
    EXPECT_FALSE(wordsOf(session->segments).empty());
    const std::string text = session->toMarkdown("live");
    EXPECT_NE(text.find("**Lingua**: en\n"), std::string::npos) << text;
    EXPECT_NE(text.find("**Durata**: " + TranscriptionResult::formatDuration(seconds) + "\n"),
              std::string::npos)
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Recordings, TranscriptTimeline, testing::ValuesIn(recordings),
                         [](const testing::TestParamInfo<Recording>& info) { return info.param.name; });
