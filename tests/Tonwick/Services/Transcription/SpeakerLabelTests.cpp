// Speaker labels: the diarization service over the audio-ML engine's offline diarizer with the small
// models trained on synthetic speech (modelgen_diarization), on held-out recordings of two or more voices.

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <QScopeGuard>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "Platform/Foundation/Logging.hpp"
#include "Platform/Hub/UnfinishedDownloads.hpp"
#include "Sonarch/ModelNames.hpp"
#include "Sonarch/Shared/DownloadUtils.hpp"
#include "Tonwick/Services/Transcription/SpeakerDiarizationService.hpp"
#include "Tonwick/Services/Transcription/TranscriptionService.hpp"
#include "tests/support/SanitizerTime.hpp"

using namespace Tonwick;
using namespace transcriptiontest;

namespace {

// A private copy of the model set, so nothing is downloaded.
fs::path copyModels(const fs::path& to) {
  fs::create_directories(to);
  fs::copy(diarizationData / "small", to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return to;
}

// The application's offline diarizer whose runs fail, as one that runs out of memory would; its models
// are the real ones.
class FailingDiarizer : public RealModelsDiarizer {
 public:
  std::vector<DiarizedTurn> process(const std::vector<float>&, const std::optional<DiarizationClustering>&,
                                    const foundation::CancellationToken&) override {
    throw std::runtime_error("not enough memory for the speaker embeddings");
  }
};

}  // namespace

TEST(SpeakerDiarization, PreparesOnceAndNumbersTheSpeakersItFinds) {
  const auto [samples, voices] = heldOutRecording();
  ASSERT_FALSE(samples.empty());
  ServiceFolders folders;
  SpeakerDiarizationService service(nullptr, copyModels(folders.root.path() / "SonarchModels"));
  auto log = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scopedLog(log);

  std::exception_ptr error;
  bool finished = false;
  service.processAudio(samples, std::nullopt, [&](std::vector<SpeakerSegment>, std::exception_ptr e) {
    error = e;
    finished = true;
  });
  ASSERT_TRUE(finished);  // refused at once, state unchanged
  EXPECT_EQ(errorText(error),
            "I modelli di diarization non sono pronti. Scarica i modelli prima di procedere.");
  EXPECT_EQ(service.state().kind, DiarizationState::Kind::idle);

  await([&](auto done) {
    service.prepareModels([&, done](std::exception_ptr e) { error = e, done(); });
    EXPECT_EQ(service.state().kind, DiarizationState::Kind::preparingModels);
  });
  ASSERT_FALSE(error) << errorText(error);
  EXPECT_TRUE(service.isModelReady());
  EXPECT_EQ(service.state().kind, DiarizationState::Kind::idle);
  // The preparation loads the models once and keeps the set it warmed up.
  int loads = 0;
  for (const auto& record : log->records())
    loads += record.message.starts_with("Loading offline diarization models from") ? 1 : 0;
  EXPECT_EQ(loads, 1);

  std::vector<SpeakerSegment> segments;
  await([&](auto done) {
    service.processAudio(samples, SpeakerCountHint{},
                         [&, done](std::vector<SpeakerSegment> s, std::exception_ptr e) {
                           segments = std::move(s), error = e, done();
                         });
  });
  ASSERT_FALSE(error) << errorText(error);
  EXPECT_EQ(service.state().kind, DiarizationState::Kind::completed);
  ASSERT_FALSE(segments.empty());
  ASSERT_FALSE(service.speakers().empty());
  EXPECT_LE(std::int64_t(service.speakers().size()), voices + 1);
  std::set<std::string> ids;
  for (const auto& s : service.speakers()) {
    EXPECT_TRUE(s.label.starts_with("Speaker ")) << s.label;
    EXPECT_NE(std::find(Speaker::colors().begin(), Speaker::colors().end(), s.color),
              Speaker::colors().end());
    ids.insert(s.id);
  }
  for (const auto& s : segments) {
    EXPECT_TRUE(ids.count(s.speakerId));
    EXPECT_LT(s.startTime, s.endTime);
  }

  // Prepared once: a second preparation returns at once and leaves the state alone.
  finished = false;
  service.prepareModels([&](std::exception_ptr) { finished = true; });
  EXPECT_TRUE(finished);
  EXPECT_EQ(service.state().kind, DiarizationState::Kind::completed);
}

TEST(SpeakerDiarization, TheTranscriptionServiceLabelsATranscript) {
  const auto [samples, voices] = heldOutRecording();
  ASSERT_FALSE(samples.empty());
  SpeechHub hub;
  ServiceFolders folders;
  auto options = folders.options(hub.hub.endpoint());
  options.diarizationModelsDirectory = copyModels(folders.root.path() / "SonarchModels");
  TranscriptionService service(options);
  const auto transcript = transcriptOver(double(samples.size()) / 16000.0);

  bool ready = true;
  await([&](auto done) { service.ensureDiarizationReady([&, done](bool r) { ready = r, done(); }); });
  EXPECT_FALSE(ready);  // switched off
  EXPECT_EQ(service.diarizationState().kind, DiarizationState::Kind::idle);
  std::exception_ptr error;
  await([&](auto done) {
    service.applyDiarization(transcript, samples,
                             [&, done](TranscriptionResult, std::exception_ptr e) { error = e, done(); });
  });
  EXPECT_EQ(errorText(error), "I modelli di diarization non sono pronti");

  service.setDiarizationEnabled(true);
  service.setSpeakerCountMode("Range");  // unknown: counts as "auto"
  EXPECT_EQ(service.currentSpeakerHint().mode, SpeakerCountMode::automatic);
  await([&](auto done) { service.ensureDiarizationReady([&, done](bool r) { ready = r, done(); }); });
  ASSERT_TRUE(ready) << service.diarizationState().message;
  EXPECT_TRUE(service.isDiarizationReady());

  TranscriptionResult labelled;
  await([&](auto done) {
    service.applyDiarization(transcript, samples, [&, done](TranscriptionResult r, std::exception_ptr e) {
      labelled = std::move(r), error = e, done();
    });
  });
  ASSERT_FALSE(error) << errorText(error);
  EXPECT_EQ(service.diarizationState().kind, DiarizationState::Kind::completed);
  EXPECT_TRUE(labelled.hasDiarization);
  ASSERT_FALSE(labelled.speakers.empty());
  EXPECT_EQ(labelled.text, transcript.text);
  EXPECT_EQ(labelled.audioDuration, transcript.audioDuration);
  ASSERT_EQ(labelled.segments.size(), transcript.segments.size());
  std::size_t withSpeaker = 0;
  for (const auto& s : labelled.segments) withSpeaker += s.speakerLabel.has_value();
  EXPECT_GT(withSpeaker, labelled.segments.size() / 2);
  EXPECT_NE(labelled.toMarkdown("t").find("**Partecipanti**: Speaker 1"), std::string::npos);
}

TEST(SpeakerDiarization, MissingModelsAreAClearError) {
  SpeechHub hub;  // holds no diarization models
  ServiceFolders folders;
  TranscriptionService service(folders.options(hub.hub.endpoint()));
  service.setDiarizationEnabled(true);
  bool ready = true;
  await([&](auto done) { service.ensureDiarizationReady([&, done](bool r) { ready = r, done(); }); });
  EXPECT_FALSE(ready);
  EXPECT_FALSE(service.isDiarizationReady());
  EXPECT_EQ(service.diarizationState().kind, DiarizationState::Kind::error);
  EXPECT_TRUE(service.diarizationState().message.starts_with("Impossibile preparare i modelli: "))
      << service.diarizationState().message;
}

TEST(SpeakerDiarization, AFileIsTranscribedWithSpeakersWhenTheyAreReady) {
  const auto [samples, voices] = heldOutRecording();
  ASSERT_FALSE(samples.empty());
  SpeechHub hub;
  ServiceFolders folders;
  auto options = folders.options(hub.hub.endpoint());
  options.diarizationModelsDirectory = copyModels(folders.root.path() / "SonarchModels");
  TranscriptionService service(options);
  service.setSelectedModel("tiny");
  service.setLanguage("en");
  const fs::path file = folders.root.path() / "meeting.wav";
  pipelinetest::writeWav(file, samples);

  const auto run = [&] {
    std::optional<TranscriptionResult> result;
    std::exception_ptr error;
    await([&](auto done) {
      service.transcribeFileWithDiarization(
          file, true, [&, done](std::optional<TranscriptionResult> r, std::exception_ptr e) {
            result = std::move(r), error = e, done();
          });
    });
    EXPECT_FALSE(error) << errorText(error);
    return result;
  };
  // Speakers asked for but not prepared: the plain transcript, no error.
  const auto plain = run();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->hasDiarization);
  EXPECT_FALSE(plain->segments.empty());

  std::exception_ptr error;
  await([&](auto done) {
    service.prepareDiarizationModels([&, done](std::exception_ptr e) { error = e, done(); });
  });
  ASSERT_FALSE(error) << errorText(error);
  const auto labelled = run();
  ASSERT_TRUE(labelled);
  EXPECT_TRUE(labelled->hasDiarization);
  EXPECT_EQ(labelled->segments.size(), plain->segments.size());
  EXPECT_EQ(labelled->text, plain->text);
  EXPECT_NE(labelled->toMarkdown("meeting").find("**Partecipanti**: Speaker 1"), std::string::npos);
}

// After a recording: speakers when their models can be had without a download, else the transcript at
// once without them and a word why.
TEST(SpeakerDiarization, ARecordingIsLabelledOnlyWithModelsAtHand) {
  const auto [samples, voices] = heldOutRecording();
  ASSERT_FALSE(samples.empty());
  using Outcome = TranscriptionServicing::SpeakerLabelling::Outcome;
  // What a speaker-model download cut off (network gone, the program quit) leaves: every bundle folder,
  // with partial files for what had not come yet; or a cache an older build left (no PLDA parameters).
  const auto cutOff = [](const fs::path& base) {
    const fs::path set = base / "speaker-diarization-coreml";
    std::vector<fs::path> files, unfinished;
    for (const auto& e : fs::recursive_directory_iterator(set))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (std::size_t i = 0; i < files.size(); i += 2) {
      fs::remove(files[i]);
      unfinished.push_back(files[i]);
    }
    hub::reservePartialFiles(unfinished);
  };
  const auto olderCache = [](const fs::path& base) {
    fs::remove(base / "speaker-diarization-coreml" / "plda-parameters.json");
  };
  // A complete set one of whose bundles holds no model: it fails to load.
  const auto unloadable = [](const fs::path& base) {
    std::ofstream(base / "speaker-diarization-coreml" / "Segmentation.mlmodelc" / "model.onnx",
                  std::ios::binary | std::ios::trunc)
        << "not a model";
  };
  struct Case {
    const char* name;
    bool modelsOnDisk;
    std::function<void(const fs::path&)> damage;
    bool failing;
    Outcome outcome;
    std::string labelling;
    std::string message;
  } cases[] = {
      {"models not downloaded",
       false,
       {},
       false,
       Outcome::modelsNotReady,
       "withoutSpeakers",
       "the speaker models are not downloaded (Settings, Transcription)"},
      {"download cut off", true, cutOff, false, Outcome::modelsNotReady, "withoutSpeakers",
       "the speaker models are not downloaded (Settings, Transcription)"},
      {"an older build's cache without the PLDA parameters", true, olderCache, false, Outcome::modelsNotReady,
       "withoutSpeakers", "the speaker models are not downloaded (Settings, Transcription)"},
      {"a complete set whose bundle cannot be loaded", true, unloadable, false, Outcome::modelsNotReady,
       "withoutSpeakers", "The model \"Segmentation\" is invalid: \"model.onnx\" is truncated or corrupt."},
      {"models on disk", true, {}, false, Outcome::labelled, "labelled", ""},
      {"diarizer fails",
       true,
       {},
       true,
       Outcome::failed,
       "withoutSpeakers",
       "not enough memory for the speaker embeddings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechHub hub;  // holds no diarization models: nothing may be fetched
    ServiceFolders folders;
    auto options = folders.options(hub.hub.endpoint());
    if (c.modelsOnDisk)
      options.diarizationModelsDirectory = copyModels(folders.root.path() / "SonarchModels");
    if (c.damage) c.damage(*options.diarizationModelsDirectory);
    // What is in the models folder (the lock file a load takes aside).
    const auto listing = [&] {
      std::vector<fs::path> paths;
      if (c.modelsOnDisk)
        for (const auto& e : fs::recursive_directory_iterator(*options.diarizationModelsDirectory))
          if (e.path().extension() != ".lock") paths.push_back(e.path());
      std::sort(paths.begin(), paths.end());
      return paths;
    };
    const auto before = listing();
    if (c.failing) options.diarizer = std::make_shared<FailingDiarizer>();
    TranscriptionService service(options);
    service.setDiarizationEnabled(true);
    const fs::path recording = folders.root.path() / "recording.wav";
    pipelinetest::writeWav(recording, samples);
    const auto transcript = transcriptOver(double(samples.size()) / 16000.0);
    std::vector<std::string> states;
    QObject::connect(&service, &TranscriptionService::speakerLabellingChanged,
                     [&] { states.push_back(service.speakerLabelling().toStdString()); });
    const int requests = int(hub.hub.requests().size());

    TranscriptionResult result;
    TranscriptionServicing::SpeakerLabelling labelling;
    await(
        [&](auto done) {
          service.labelRecordingSpeakers(
              transcript, recording,
              [&, done](TranscriptionResult r, TranscriptionServicing::SpeakerLabelling l) {
                result = std::move(r), labelling = std::move(l), done();
              });
        },
        testsupport::sanitizerScaled(std::chrono::seconds(20)));
    EXPECT_EQ(labelling.outcome, c.outcome);
    EXPECT_EQ(int(hub.hub.requests().size()), requests);
    // Nothing on disk is touched: what a download fetched stays for the next one.
    EXPECT_EQ(listing(), before);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), "labelling");
    EXPECT_EQ(service.speakerLabelling().toStdString(), c.labelling);
    EXPECT_EQ(service.speakerLabellingMessage().toStdString(), c.message);
    EXPECT_EQ(result.text, transcript.text);
    EXPECT_EQ(result.audioDuration, transcript.audioDuration);
    ASSERT_EQ(result.segments.size(), transcript.segments.size());
    EXPECT_EQ(result.hasDiarization, c.outcome == Outcome::labelled);
    EXPECT_EQ(result.speakers.empty(), c.outcome != Outcome::labelled);
    if (c.failing) {
      EXPECT_EQ(service.diarizationState(),
                DiarizationState::error("Diarization fallita: not enough memory for the speaker embeddings"));
    }
    // The next recording's stop starts afresh.
    await([&](auto done) { service.stopLiveTranscription(done); });
    EXPECT_EQ(service.speakerLabelling().toStdString(), "idle");
  }
}

TEST(SpeakerDiarization, AFailingDiarizerFailsTheFileWithItsReason) {
  const auto [samples, voices] = heldOutRecording();
  ASSERT_FALSE(samples.empty());
  SpeechHub hub;
  ServiceFolders folders;
  auto options = folders.options(hub.hub.endpoint());
  options.diarizationModelsDirectory = copyModels(folders.root.path() / "SonarchModels");
  options.diarizer = std::make_shared<FailingDiarizer>();
  TranscriptionService service(options);
  service.setSelectedModel("tiny");
  service.setLanguage("en");
  service.setDiarizationEnabled(true);
  const fs::path file = folders.root.path() / "meeting.wav";
  pipelinetest::writeWav(file, samples);
  std::exception_ptr error;
  await([&](auto done) {
    service.prepareDiarizationModels([&, done](std::exception_ptr e) { error = e, done(); });
  });
  ASSERT_FALSE(error) << errorText(error);
  QString failure = "none";
  QObject::connect(&service, &TranscriptionService::fileTranscriptionFinished,
                   [&](const QString&, const QString&, const QString& e) { failure = e; });
  service.transcribeFileToMarkdown(QString::fromStdString(file.string()));
  ASSERT_TRUE(testsupport::waitUntil([&] { return failure != "none"; },
                                     testsupport::sanitizerScaled(std::chrono::seconds(120))));
  EXPECT_EQ(failure.toStdString(), "not enough memory for the speaker embeddings");
  EXPECT_EQ(service.diarizationState(),
            DiarizationState::error("Diarization fallita: not enough memory for the speaker embeddings"));
  EXPECT_FALSE(fs::exists(folders.root.path() / "meeting.md"));
}

namespace {

// The speaker models on the loopback hub, where the audio-ML engine fetches them.
void serveSpeakerModels(SpeechHub& hub) {
  hub.hub.addFolder(Sonarch::Repo(Sonarch::Repo::diarizer).remotePath(),
                    diarizationData / "small" / "speaker-diarization-coreml", "");
}

}  // namespace

// "Download Now" of the speaker models on a connection that went silent: a stop meanwhile does not wait
// for it (the transcript is saved without speakers, and says why); switching speaker labels off, or
// quitting, ends it within a second; what it fetched stays for the next download, which completes it.
TEST(SpeakerDiarization, ASpeakerModelDownloadEndsWithinASecondWhenSwitchedOffOrQuit) {
  const auto [samples, voices] = heldOutRecording();
  ASSERT_FALSE(samples.empty());
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<TranscriptionService>&)> end;
  } cases[] = {
      {"speaker labels switched off", [](auto& service) { service->setDiarizationEnabled(false); }},
      {"the program quits", [](auto& service) { service.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechHub hub;
    serveSpeakerModels(hub);
    hub.hub.stallRequests("Embedding.mlmodelc/");
    ServiceFolders folders;
    const auto options = folders.options(hub.hub.endpoint());
    auto service = std::make_unique<TranscriptionService>(options);
    service->setDiarizationEnabled(true);
    std::optional<std::exception_ptr> prepared;
    service->prepareDiarizationModels([&](std::exception_ptr e) { prepared = e; });
    ASSERT_TRUE(testsupport::waitUntil([&] { return hub.hub.stalledRequests() > 0; },
                                       testsupport::sanitizerScaled(std::chrono::seconds(30))))
        << "the download never reached the hub";

    // A stop now: no wait for the download.
    const fs::path recording = folders.root.path() / "recording.wav";
    pipelinetest::writeWav(recording, samples);
    TranscriptionServicing::SpeakerLabelling labelling;
    await(
        [&](auto done) {
          service->labelRecordingSpeakers(
              transcriptOver(double(samples.size()) / 16000.0), recording,
              [&, done](TranscriptionResult, TranscriptionServicing::SpeakerLabelling l) {
                labelling = std::move(l), done();
              });
        },
        testsupport::sanitizerScaled(std::chrono::seconds(10)));
    EXPECT_EQ(labelling.outcome, TranscriptionServicing::SpeakerLabelling::Outcome::modelsNotReady);
    EXPECT_EQ(labelling.reason, "the speaker models are still downloading (Settings, Transcription)");

    const auto bound = std::chrono::milliseconds(int(1000 * testsupport::sanitizerSlowdown));
    const auto started = std::chrono::steady_clock::now();
    c.end(service);
    if (service) {
      EXPECT_TRUE(testsupport::waitUntil([&] { return prepared.has_value(); }, bound)) << "still downloading";
    }
    EXPECT_LE(std::chrono::steady_clock::now() - started, bound + std::chrono::milliseconds(300));
    EXPECT_TRUE(testsupport::waitUntil([&] { return hub.hub.stalledRequests() == 0; }, bound))
        << "the transfer goes on";
    if (service) {
      EXPECT_TRUE(TranscriptionService::isCancellation(*prepared)) << errorText(*prepared);
      EXPECT_EQ(service->diarizationState().kind, DiarizationState::Kind::idle);
    }
    // The files fetched so far stay; the next download completes the set.
    const fs::path set = *options.diarizationModelsDirectory / "speaker-diarization-coreml";
    EXPECT_TRUE(fs::exists(set / "Segmentation.mlmodelc"));
    EXPECT_FALSE(Sonarch::DownloadUtils::isModelSetComplete(Sonarch::Repo::diarizer,
                                                            *options.diarizationModelsDirectory, "offline"));
    hub.hub.releaseStalls();
    service = std::make_unique<TranscriptionService>(options);
    service->setDiarizationEnabled(true);
    std::exception_ptr error;
    await([&](auto done) {
      service->prepareDiarizationModels([&, done](std::exception_ptr e) { error = e, done(); });
    });
    EXPECT_FALSE(error) << errorText(error);
    EXPECT_TRUE(service->isDiarizationReady());
  }
}

// "Download Now" over a set that is not whole: a cache an older build left without its PLDA parameters
// is completed; offline, a set cut off fails with the network's reason and keeps what it had (nothing is
// purged after a network failure).
TEST(SpeakerDiarization, DownloadNowCompletesASetAndNeverPurgesItAfterANetworkFailure) {
  {
    SCOPED_TRACE("an older build's cache");
    SpeechHub hub;
    serveSpeakerModels(hub);
    ServiceFolders folders;
    auto options = folders.options(hub.hub.endpoint());
    options.diarizationModelsDirectory = copyModels(folders.root.path() / "SonarchModels");
    const fs::path plda =
        *options.diarizationModelsDirectory / "speaker-diarization-coreml" / "plda-parameters.json";
    fs::remove(plda);
    TranscriptionService service(options);
    service.setDiarizationEnabled(true);
    EXPECT_FALSE(service.diarizationModelsOnDisk());
    std::exception_ptr error;
    await([&](auto done) {
      service.prepareDiarizationModels([&, done](std::exception_ptr e) { error = e, done(); });
    });
    EXPECT_FALSE(error) << errorText(error);
    EXPECT_TRUE(fs::exists(plda));
    EXPECT_TRUE(service.isDiarizationReady());
    EXPECT_EQ(hub.hub.requestCount("/resolve/main/"), 1) << "files on disk were fetched again";
  }
  {
    SCOPED_TRACE("a set cut off, offline");
    SpeechHub hub;
    ServiceFolders folders;
    auto options = folders.options(hub.hub.endpoint());
    options.diarizationModelsDirectory = copyModels(folders.root.path() / "SonarchModels");
    const fs::path weights =
        *options.diarizationModelsDirectory / "speaker-diarization-coreml" / "plda-parameters.json";
    fs::remove(weights);
    hub::reservePartialFiles({weights});
    hub.hub.server().stop();
    Sonarch::DownloadUtils::setRetryPolicy(1, std::chrono::milliseconds(0));  // one try is enough here
    const auto restore =
        qScopeGuard([] { Sonarch::DownloadUtils::setRetryPolicy(4, std::chrono::seconds(60)); });
    TranscriptionService service(options);
    service.setDiarizationEnabled(true);
    std::exception_ptr error;
    await([&](auto done) {
      service.prepareDiarizationModels([&, done](std::exception_ptr e) { error = e, done(); });
    });
    EXPECT_TRUE(error);
    EXPECT_TRUE(
        fs::exists(*options.diarizationModelsDirectory / "speaker-diarization-coreml" / "Embedding.mlmodelc"))
        << "the set was purged after a network failure";
  }
}

// "Download Now" on a set placed by hand with one file cut short and a file of the user's beside the
// bundles: the set is fetched again beside itself and swapped in only once every file has arrived whole.
// Offline every file stays as it was (the cut one too) and the error says why; with the hub there, the cut
// file is replaced by the hub's, the user's file stays, the cut one is kept aside, and the set is ready.
TEST(SpeakerDiarization, DownloadNowOnADamagedSetSwapsInTheNewSetOnlyWhenItHasArrivedWhole) {
  struct Case {
    const char* name;
    bool online;
  };
  for (const Case& c : {Case{"offline", false}, Case{"with the hub", true}}) {
    SCOPED_TRACE(c.name);
    SpeechHub hub;
    serveSpeakerModels(hub);
    ServiceFolders folders;
    auto options = folders.options(hub.hub.endpoint());
    options.diarizationModelsDirectory = copyModels(folders.root.path() / "SonarchModels");
    const fs::path set = *options.diarizationModelsDirectory / "speaker-diarization-coreml";
    const fs::path cut = set / "Embedding.mlmodelc" / "model.onnx";
    const std::string whole = foundation::readFile(cut);
    fs::resize_file(cut, whole.size() / 2);
    foundation::writeFileAtomically(set / "my notes.txt", std::string_view("mine"));
    const auto before = filesBelow(set);
    ASSERT_EQ(before.size(), 10u);
    if (!c.online) hub.hub.server().stop();
    Sonarch::DownloadUtils::setRetryPolicy(1, std::chrono::milliseconds(0));
    const auto restore =
        qScopeGuard([] { Sonarch::DownloadUtils::setRetryPolicy(4, std::chrono::seconds(60)); });

    TranscriptionService service(options);
    service.setDiarizationEnabled(true);
    std::exception_ptr error;
    await([&](auto done) {
      service.prepareDiarizationModels([&, done](std::exception_ptr e) { error = e, done(); });
    });
    const auto after = filesBelow(set);
    if (!c.online) {
      ASSERT_TRUE(error) << "an offline download reported success";
      EXPECT_NE(errorText(error).find("127.0.0.1"), std::string::npos)
          << "the error does not say what could not be reached: " << errorText(error);
      EXPECT_EQ(after.size(), before.size()) << "files of the set were removed";
      EXPECT_TRUE(after == before) << "files of the set changed";
      EXPECT_FALSE(service.isDiarizationReady());
      continue;
    }
    EXPECT_FALSE(error) << errorText(error);
    EXPECT_TRUE(service.isDiarizationReady());
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.count("my notes.txt") ? after.at("my notes.txt") : "", "mine");
    EXPECT_TRUE(after.count("Embedding.mlmodelc/model.onnx") &&
                after.at("Embedding.mlmodelc/model.onnx") == whole)
        << "the cut file was not replaced by the hub's whole one";
    // The cut file is kept beside the set, not thrown away.
    bool keptAside = false;
    for (const auto& entry : fs::directory_iterator(*options.diarizationModelsDirectory))
      if (entry.is_directory() && entry.path() != set)
        for (const auto& [path, bytes] : filesBelow(entry.path()))
          keptAside = keptAside || bytes == before.at("Embedding.mlmodelc/model.onnx");
    EXPECT_TRUE(keptAside) << "the cut file the user placed is gone";
  }
}
