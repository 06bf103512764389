#include "Tonwick/Services/Transcription/ParlatrixManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <utility>

#include "Parlatrix/Core/Constants.hpp"
#include "Parlatrix/Core/Parlatrix.hpp"
#include "Parlatrix/Utilities/ModelUtilities.hpp"
#include "Platform/Foundation/ErrorDescription.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Platform/Hub/HubError.hpp"
#include "Platform/Hub/RepoId.hpp"
#include "Platform/Hub/UnfinishedDownloads.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Platform/Net/NetError.hpp"
#include "Platform/Net/Url.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "Tonwick/Services/Transcription/EngineConfig.hpp"

namespace Tonwick {

struct ParlatrixManager::LoadedEngine {
  std::shared_ptr<Parlatrix::Parlatrix> engine;
};

namespace fs = std::filesystem;
using State = ModelInfo::ModelState;

namespace {

ModelInfo catalogueEntry(const char* variant, const char* name, const char* size, const char* ram,
                         const char* use, const char* repository) {
  ModelInfo m;
  m.id = variant;
  m.variant = variant;
  m.displayName = name;
  m.sizeDescription = size;
  m.estimatedRAM = ram;
  m.recommendedUse = use;
  m.source = ModelSource{repository};
  return m;
}

void logAsync(LogLevel level, const std::string& category, const std::string& message) {
  SessionLogger::shared().log(level, category, message);
}

// The first file the engine needs that the folder lacks; none when the folder has them all. The engine
// cannot do without the mel, encoder and decoder bundles, each with its description and its graph; it
// loads the context-prefill bundle when there is one, so that one must be whole too; and it reads the
// vocabulary from the folder only when both of its files are there (else it fetches another).
std::optional<fs::path> missingModelFile(const fs::path& folder) {
  std::error_code ec;
  const auto lacks = [&](const fs::path& bundle) -> std::optional<fs::path> {
    // A source package is one model file; a compiled bundle a folder of them.
    if (bundle.extension() != ".mlmodelc")
      return fs::exists(bundle, ec) ? std::nullopt : std::optional(bundle);
    if (!fs::is_directory(bundle, ec)) return bundle;
    for (const char* file : {"coremldata.bin", "model.onnx"})
      if (!fs::is_regular_file(bundle / file, ec)) return bundle / file;
    return std::nullopt;
  };
  for (const char* name : {"MelSpectrogram", "AudioEncoder", "TextDecoder"})
    if (const auto missing = lacks(Parlatrix::ModelUtilities::detectModelURL(folder, name))) return missing;
  const auto prefill = Parlatrix::ModelUtilities::detectModelURL(folder, "TextDecoderContextPrefill");
  if (fs::exists(prefill, ec))
    if (const auto missing = lacks(prefill)) return missing;
  const fs::path vocabulary = folder / "tokenizer.json", configuration = folder / "tokenizer_config.json";
  const bool hasVocabulary = fs::exists(vocabulary, ec), hasConfiguration = fs::exists(configuration, ec);
  if (hasVocabulary != hasConfiguration) return hasVocabulary ? configuration : vocabulary;
  return std::nullopt;
}

// A model folder the engine can load as it is: every file it needs is there, and none is still a partial
// download.
bool isWholeModel(const fs::path& folder) {
  return !hub::hasUnfinishedDownload(folder) && !missingModelFile(folder);
}

// A download that could not reach the hub, said in plain words, with where the user can go on.
std::string unreachableHubText(const std::string& endpoint) {
  return "no connection to the model hub at " + endpoint +
         "; a model already on disk can be chosen in Settings, Transcription";
}

std::string trimmed(const std::string& text) {
  const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  std::size_t b = 0, e = text.size();
  while (b < e && isSpace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::string oneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Which file a path names, and as what. The inode's change time moves with every write to the file, every
// change of its times and every rename, and no tool can set it back: a file written, touched or replaced
// since has another identity, even when its length and modification time were kept.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t changedSeconds;
  long changedNanoseconds;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identityOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, static_cast<std::int64_t>(info.st_ctim.tv_sec),
                      info.st_ctim.tv_nsec};
}

// The record of the files this program's downloads placed in a repository's folder: one line per placed
// file, appended as it is placed (a JSON object: the path below the repository's folder and the file's
// identity then). A file is this program's only while it still has a recorded identity: the user's files,
// files placed by hand and files changed since were never recorded as they are. Hidden, beside the model
// folders (never one of them).
fs::path downloadRecordOf(const fs::path& repositoryFolder) {
  return repositoryFolder / ".downloaded-files";
}

void recordDownloadedFile(const fs::path& repositoryFolder, const fs::path& file,
                          const FileIdentity& identity) {
  foundation::Json line = foundation::Json::object();
  line["path"] = file.lexically_relative(repositoryFolder).generic_string();
  line["device"] = static_cast<std::uint64_t>(identity.device);
  line["inode"] = static_cast<std::uint64_t>(identity.inode);
  line["size"] = static_cast<std::int64_t>(identity.size);
  line["changed"] = identity.changedSeconds;
  line["changedNanoseconds"] = static_cast<std::int64_t>(identity.changedNanoseconds);
  const std::string text = foundation::dumpJson(line) + "\n";
  // Appended, never rewritten: a line that cannot be written only leaves that file unrecorded (kept).
  const fs::path record = downloadRecordOf(repositoryFolder);
  const int fd = ::open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  if (!written)
    Console::print("[ParlatrixManager] Could not record " + file.string() + " in " + record.string());
}

// The recorded identities of the files below `repositoryFolder`, by path.
std::map<fs::path, std::vector<FileIdentity>> downloadedFiles(const fs::path& repositoryFolder) {
  std::map<fs::path, std::vector<FileIdentity>> files;
  std::ifstream in(downloadRecordOf(repositoryFolder));
  for (std::string text; std::getline(in, text);) {
    try {
      const auto line = foundation::parseJson(text);
      const auto path = line.at("path").get<std::string>();
      if (!hub::isSafeRelativePath(path)) continue;
      files[repositoryFolder / path].push_back(FileIdentity{
          static_cast<dev_t>(line.at("device").get<std::uint64_t>()),
          static_cast<ino_t>(line.at("inode").get<std::uint64_t>()),
          static_cast<off_t>(line.at("size").get<std::int64_t>()), line.at("changed").get<std::int64_t>(),
          static_cast<long>(line.at("changedNanoseconds").get<std::int64_t>())});
    } catch (const std::exception&) {
      // A line cut short or not ours: it proves nothing.
    }
  }
  return files;
}

// Whether `file` is still a file this program's downloads placed (one of the identities recorded for it).
bool placedByDownload(const std::map<fs::path, std::vector<FileIdentity>>& records, const fs::path& file) {
  const auto recorded = records.find(file);
  const auto identity = identityOf(file);
  return identity && recorded != records.end() &&
         std::find(recorded->second.begin(), recorded->second.end(), *identity) != recorded->second.end();
}

// Gives the user's files that a download kept aside ("<name> (yours)") their names back once it ended
// without the model: each only while what has the name is still the file this download placed there (the
// identity it had then), which the one rename replaces; otherwise both stay as they are. Says what it did,
// for the log.
std::string putBackKeptAside(const std::vector<std::pair<fs::path, FileIdentity>>& placed,
                             const std::map<fs::path, fs::path>& keptAside) {
  std::string text;
  for (const auto& [file, aside] : keptAside) {
    const auto own =
        std::find_if(placed.rbegin(), placed.rend(), [&](const auto& p) { return p.first == file; });
    std::error_code ec;
    const bool ours = own != placed.rend() && identityOf(file) == own->second;
    if (ours && fs::exists(fs::symlink_status(aside, ec)) && ::rename(aside.c_str(), file.c_str()) == 0)
      text += "; put the file that was at " + file.string() + " back";
    else
      text += "; the file that was at " + file.string() + " stays at " + aside.string();
  }
  return text;
}

// Takes back what a cancelled download wrote below `repositoryFolder`: the files it placed that are still
// the ones it placed, the partial files and ETag files of the files it reserved (its own state files), and
// then the folders this leaves empty (never a folder with anything in it, never a link). Everything else
// stays: a file the user put there, one that changed since, one an earlier download fetched. `earlier`: the
// files whose partial file an earlier download left: their bytes are partly that download's, so the partial
// file stays (and with it the mark that the folder is unfinished), and so does the file completed from it.
// `keptAside`: where the download moved the files that had the names of files it placed (by those names);
// each goes back to its name once the placed file is gone. Says what it did, for the log.
std::string takeBackDownload(const fs::path& repositoryFolder, const std::vector<fs::path>& reserved,
                             const std::vector<std::pair<fs::path, FileIdentity>>& placed,
                             const std::set<fs::path>& earlier,
                             const std::map<fs::path, fs::path>& keptAside) {
  const auto below = [&](const fs::path& path) {
    const auto [r, p] =
        std::mismatch(repositoryFolder.begin(), repositoryFolder.end(), path.begin(), path.end());
    return r == repositoryFolder.end() && p != path.end();
  };
  std::size_t removed = 0;
  std::vector<std::string> kept;
  std::set<fs::path> folders;
  const auto removeFile = [&](const fs::path& file) {
    std::error_code ec;
    if (fs::remove(file, ec)) ++removed;
    if (ec) kept.push_back(file.string() + " (" + ec.message() + ")");
  };
  std::vector<std::string> restored;
  for (const auto& [file, identity] : placed) {
    if (!below(file) || earlier.contains(file)) continue;
    folders.insert(file.parent_path());
    if (identityOf(file) == identity)
      removeFile(file);
    else
      kept.push_back(file.string() + " (changed since this download placed it)");
  }
  for (const auto& [file, aside] : keptAside) {
    bool back = false;
    try {
      back = foundation::renameUnlessTaken(aside, file);
    } catch (const foundation::FileError&) {
    }
    if (back)
      restored.push_back(file.string());
    else
      kept.push_back(aside.string() + " (the file that was at " + file.string() + ")");
  }
  std::size_t begunEarlier = 0;
  for (const auto& file : reserved) {
    if (!below(file)) continue;
    if (earlier.contains(file)) {
      ++begunEarlier;
      continue;
    }
    folders.insert(file.parent_path());
    for (const auto& state : {net::HttpClient::partialPath(file), net::HttpClient::validatorPath(file)})
      if (identityOf(state)) removeFile(state);
  }
  // Deepest first; rmdir removes only an empty folder, and no link.
  std::set<fs::path> all, tops;
  for (auto folder : folders)
    for (; below(folder); folder = folder.parent_path()) {
      all.insert(folder);
      if (folder.parent_path() == repositoryFolder) tops.insert(folder);
    }
  std::vector<fs::path> order(all.begin(), all.end());
  const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  std::sort(order.begin(), order.end(),
            [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
  std::size_t emptied = 0;
  for (const auto& folder : order) emptied += ::rmdir(folder.c_str()) == 0 ? 1 : 0;
  std::string text = "removed the " + std::to_string(removed) + " files this download wrote and " +
                     std::to_string(emptied) + " folders it left empty";
  for (const auto& r : restored) text += "; put the file that was at " + r + " back";
  for (const auto& k : kept) text += "; kept " + k;
  if (begunEarlier > 0)
    text += "; kept the " + std::to_string(begunEarlier) +
            " files an earlier download began (whole or in their partial files), for the next download";
  std::error_code ec;
  for (const auto& top : tops)
    if (fs::exists(top, ec))
      text += "; " + top.string() + " stays: it holds files this download did not write";
  return text;
}

bool validRepository(const std::string& repository) {
  const auto slash = repository.find('/');
  return slash != std::string::npos && ParlatrixManager::isValidName(repository.substr(0, slash)) &&
         ParlatrixManager::isValidName(repository.substr(slash + 1));
}

}  // namespace

std::string ModelInfo::ModelState::name() const {
  switch (kind) {
    case Kind::downloading:
      return "downloading";
    case Kind::error:
      return "error";
    case Kind::notDownloaded:
      return "notDownloaded";
    case Kind::downloaded:
      return "downloaded";
    case Kind::loading:
      return "loading";
    case Kind::ready:
      return "ready";
  }
  return "notDownloaded";
}

ParlatrixManagerError::ParlatrixManagerError(Kind kind, std::string detail)
    : std::runtime_error([&]() -> std::string {
        switch (kind) {
          case Kind::downloadFailed:
            return "Download fallito: " + detail;
          case Kind::transcriptionFailed:
            return "Trascrizione fallita: " + detail;
          case Kind::modelNotLoaded:
            return "Nessun modello caricato. Scarica e carica un modello prima di trascrivere.";
          case Kind::modelNotDownloaded:
            return "Modello non scaricato. Scarica il modello prima di usarlo.";
          case Kind::modelInUse:
            return "Il modello " + detail + " è in uso da una trascrizione in corso.";
        }
        return detail;
      }()),
      kind_(kind),
      detail_(std::move(detail)) {}

const std::vector<ModelInfo>& ParlatrixManager::remoteModels() {
  static const std::vector<ModelInfo> models = {
      catalogueEntry("tiny", "Tiny", "~40 MB", "~1 GB", "Test rapidi, trascrizione base", defaultRepository),
      catalogueEntry("base", "Base", "~140 MB", "~1.5 GB", "Uso quotidiano, buona qualità inglese",
                     defaultRepository),
      catalogueEntry("small", "Small", "~460 MB", "~2 GB", "Buona qualità multilingue", defaultRepository),
      catalogueEntry("large-v3", "Large v3", "~3 GB", "~10 GB", "Eccellente per italiano e lingue non-EN",
                     defaultRepository),
      catalogueEntry("large-v3_turbo", "Large v3 Turbo", "~1 GB", "~4 GB",
                     "Alta qualità, più veloce di large-v3", defaultRepository),
      catalogueEntry("vellum_it", "Vellum IT", "~1.5 GB", "~4 GB",
                     "Ottimizzato per italiano, veloce e accurato",
                     "marlotte/vellum-it-coreml"),  // the hub repository's own name
  };
  return models;
}

ModelInfo ParlatrixManager::createCustomModelInfo(const std::string& variant, const std::string& repository) {
  ModelInfo m;
  std::string repo = repository;
  std::replace(repo.begin(), repo.end(), '/', '_');
  m.id = "custom_" + repo + "_" + variant;
  m.variant = variant;
  std::string spaced = variant;
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::string name;
  std::size_t i = 0;
  while (i < spaced.size()) {
    const std::size_t j = std::min(spaced.find(' ', i), spaced.size());
    std::string piece = spaced.substr(i, j - i);
    i = j + 1;
    if (piece.empty()) continue;
    if (piece.size() <= 3)
      for (auto& c : piece) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    else
      piece[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
    name += (name.empty() ? "" : " ") + piece;
  }
  m.displayName = name;
  m.sizeDescription = "—";
  m.estimatedRAM = "—";
  m.recommendedUse = "Custom model";
  m.source = ModelSource{repository};
  return m;
}

bool ParlatrixManager::isValidName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || !std::isalnum(static_cast<unsigned char>(name[0])))
    return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x80 && (std::isalnum(c) || c == '.' || c == '_' || c == '-');
  });
}

bool ParlatrixManager::isLargeVariant(const std::string& variant) {
  return variant.find("large") != std::string::npos || variant.find("distil") != std::string::npos ||
         variant == "vellum_it";
}

std::string ParlatrixManager::hubEndpoint() {
  // The hub client's own convention for a mirror; the public hub otherwise.
  if (const char* env = std::getenv("HF_ENDPOINT"); env && *env) return env;
  return std::string(Parlatrix::Constants::defaultRemoteEndpoint);
}

std::string ParlatrixManager::firstCharacters(const std::string& text, std::size_t count) {
  std::size_t i = 0, n = 0;
  while (i < text.size() && n < count) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++n;
  }
  return text.substr(0, std::min(i, text.size()));
}

std::string ParlatrixManager::publicHubAddress() {
  return std::string(Parlatrix::Constants::defaultRemoteEndpoint);
}

ParlatrixManager::ParlatrixManager(std::optional<fs::path> modelsBaseURL, std::optional<std::string> endpoint)
    : modelsBaseURL_(
          modelsBaseURL.value_or(foundation::applicationSupportDirectory() / "Tonwick" / "WhisperModels")),
      endpoint_(endpoint.value_or(hubEndpoint())) {
  std::error_code ec;
  fs::create_directories(modelsBaseURL_, ec);
  for (const auto& m : remoteModels()) modelStates_[m.variant] = State::notDownloaded();
}

ParlatrixManager::~ParlatrixManager() = default;

std::optional<std::string> ParlatrixManager::loadedModelVariant() const {
  std::lock_guard lock(mutex_);
  return loadedModelVariant_;
}

bool ParlatrixManager::isReady(const std::string& variant) const {
  std::lock_guard lock(mutex_);
  return parlatrix_ && loadedModelVariant_ == variant;
}

bool ParlatrixManager::isLoadingModel() const {
  std::lock_guard lock(mutex_);
  return isLoadingModel_;
}

std::map<std::string, State> ParlatrixManager::modelStates() const {
  std::lock_guard lock(mutex_);
  return modelStates_;
}

void ParlatrixManager::setCustomModels(std::vector<ModelInfo> models) {
  std::lock_guard lock(mutex_);
  customModels_ = std::move(models);
  for (const auto& m : customModels_)
    if (!modelStates_.count(m.variant)) modelStates_[m.variant] = State::notDownloaded();
}

fs::path ParlatrixManager::repositoryFolder(const std::string& repository) const {
  fs::path folder = modelsBaseURL_ / "models";
  std::size_t i = 0;
  while (i <= repository.size()) {
    const std::size_t j = std::min(repository.find('/', i), repository.size());
    if (j > i) folder /= repository.substr(i, j - i);
    i = j + 1;
  }
  return folder;
}

bool ParlatrixManager::insideModelsFolder(const fs::path& path) const {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(modelsBaseURL_, ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(path, ec);
  if (ec || target == base) return false;
  const auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  return b == base.end();
}

std::vector<ParlatrixManager::Entry> ParlatrixManager::entriesLocked(bool filtered) const {
  std::vector<Entry> out;
  std::set<std::string> catalogue;
  for (const auto& m : remoteModels()) {
    out.push_back({m.variant, m.source.repository});
    catalogue.insert(m.variant);
  }
  for (const auto& m : customModels_)
    if (!filtered || !catalogue.count(m.variant)) out.push_back({m.variant, m.source.repository});
  return out;
}

std::vector<std::string> ParlatrixManager::knownVariantsLocked() const {
  std::vector<std::string> out;
  for (const auto& e : entriesLocked(false)) out.push_back(e.variant);
  return out;
}

std::optional<fs::path> ParlatrixManager::findModelFolder(
    const std::string& variant, const fs::path& folder, bool isDefault,
    const std::vector<std::string>& knownVariants) const {
  std::error_code ec;
  if (variant.empty()) return std::nullopt;
  if (isDefault && fs::exists(folder / ("openai_whisper-" + variant), ec))
    return folder / ("openai_whisper-" + variant);
  if (fs::exists(folder / variant, ec)) return folder / variant;
  // A folder whose name holds this variant, unless it holds a longer known variant that contains this
  // one ("large-v3" never finds the folder of "large-v3_turbo").
  std::vector<fs::path> candidates;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !it->is_directory(ec)) continue;
    if (name.find(variant) == std::string::npos) continue;
    const bool other = std::any_of(knownVariants.begin(), knownVariants.end(), [&](const std::string& v) {
      return v.size() > variant.size() && v.find(variant) != std::string::npos &&
             name.find(v) != std::string::npos;
    });
    if (!other) candidates.push_back(it->path());
  }
  if (candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end());
  return candidates.front();
}

std::vector<ModelInfo> ParlatrixManager::getModelsInfo() {
  std::lock_guard lock(mutex_);
  std::set<std::string> catalogue;
  std::vector<ModelInfo> list;
  for (const auto& m : remoteModels()) {
    list.push_back(m);
    catalogue.insert(m.variant);
  }
  for (const auto& m : customModels_)
    if (!catalogue.count(m.variant)) list.push_back(m);
  const auto known = knownVariantsLocked();
  for (auto& m : list) {
    const auto s = modelStates_.find(m.variant);
    m.state = s == modelStates_.end() ? State::notDownloaded() : s->second;
    const auto p = downloadProgress_.find(m.variant);
    m.downloadProgress = p == downloadProgress_.end() ? 0 : p->second;
    if (const auto kept = keptAside_.find(m.variant); kept != keptAside_.end())
      for (const auto& k : kept->second) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(k.keptAs, ec))) m.keptAside.push_back(k);
      }
    const auto folder = findModelFolder(m.variant, repositoryFolder(m.source.repository),
                                        m.source.repository == defaultRepository, known);
    // A folder that a download is filling, or that one left unfinished, is not a model yet.
    if (folder && !activeDownloads_.count(m.variant) && !hub::hasUnfinishedDownload(*folder)) {
      if (const auto missing = missingModelFile(*folder)) {
        // A model that was on disk and lost a part of its folder: said now, not at the next start.
        const auto k = m.state.kind;
        if (k == State::Kind::downloaded || k == State::Kind::ready || k == State::Kind::loading) {
          m.state = State::error("Model file not found at " + missing->string());
          modelStates_[m.variant] = m.state;
          brokenFolders_.insert(m.variant);
          Console::print("[ParlatrixManager] The folder of " + m.variant + " lacks " + missing->string());
        }
        continue;
      }
      if (m.state.kind == State::Kind::notDownloaded) {
        m.state = State::downloaded();
        modelStates_[m.variant] = m.state;
        Console::print("[ParlatrixManager] Found existing model at " + folder->string());
      }
      if (brokenFolders_.erase(m.variant) && m.state.kind == State::Kind::error) {
        // The folder is whole again: the model is what it was before it broke.
        m.state = loadedModelVariant_ == m.variant && parlatrix_ ? State::ready() : State::downloaded();
        modelStates_[m.variant] = m.state;
      }
      m.localPath = folder;
    }
  }
  return list;
}

void ParlatrixManager::unloadLocked() {
  if (loadedModelVariant_) modelStates_[*loadedModelVariant_] = State::downloaded();
  parlatrix_.reset();
  loadedModelVariant_.reset();
  Console::print("[ParlatrixManager] Model unloaded");
}

void ParlatrixManager::unloadModel() {
  std::lock_guard lock(mutex_);
  unloadLocked();
}

std::vector<KeptModelFolder> ParlatrixManager::deleteModel(const std::string& variant) {
  // The folders are chosen under the lock and removed outside it, so listing goes on meanwhile.
  std::vector<std::pair<fs::path, fs::path>> folders;  // the model's folder, its repository's folder
  {
    std::lock_guard lock(mutex_);
    if (loadedModelVariant_ == variant) unloadLocked();
    const auto known = knownVariantsLocked();
    for (const auto& e : entriesLocked(false)) {
      if (e.variant != variant) continue;
      const fs::path root = repositoryFolder(e.repository);
      const auto folder = findModelFolder(variant, root, e.repository == defaultRepository, known);
      if (folder && insideModelsFolder(*folder) &&
          std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == *folder; }) ==
              folders.end())
        folders.emplace_back(*folder, root);
    }
  }
  // What stays in a folder: everything below it but the folders themselves (a link is not followed).
  const auto filesIn = [](const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (!fs::is_directory(it->symlink_status(ec))) files.push_back(it->path().lexically_relative(folder));
    std::sort(files.begin(), files.end());
    return files;
  };
  std::vector<KeptModelFolder> kept;
  for (const auto& [folder, repositoryRoot] : folders) {
    // Only the files this program's downloads placed there and nobody changed since go, then the folders
    // that held them once empty; everything else stays, and with it the folder.
    const auto below = [&](const fs::path& path) {
      const auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
      return f == folder.end() && p != path.end();
    };
    std::size_t removed = 0;
    std::set<fs::path> emptied;
    const auto records = downloadedFiles(repositoryRoot);
    for (const auto& [file, identities] : records) {
      if (!below(file) || !placedByDownload(records, file)) continue;
      fs::remove(file);  // throws the file system's error
      ++removed;
      for (fs::path parent = file.parent_path(); below(parent); parent = parent.parent_path())
        emptied.insert(parent);
    }
    std::vector<fs::path> order(emptied.begin(), emptied.end());
    const auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    std::sort(order.begin(), order.end(),
              [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
    for (const auto& f : order) ::rmdir(f.c_str());  // only an empty folder, never a link
    if (removed > 0) ::rmdir(folder.c_str());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) {
      Console::print("[ParlatrixManager] Deleted model at " + folder.string());
      continue;
    }
    const std::string text = "Deleted the " + std::to_string(removed) + " files of " + variant +
                             " this program downloaded; " + folder.string() +
                             " stays with the files it did not download (or that changed since)";
    Console::print("[ParlatrixManager] " + text);
    logAsync(LogLevel::info, "Parlatrix", text);
    kept.push_back({folder, filesIn(folder), removed});
  }
  if (folders.empty() && isValidName(variant)) {
    // The old place of a model holds nothing this program's downloads record: it stays as it is.
    const fs::path legacy = modelsBaseURL_ / variant;
    std::error_code ec;
    if (fs::exists(legacy, ec) && insideModelsFolder(legacy)) {
      Console::print("[ParlatrixManager] " + legacy.string() +
                     " stays: this program did not download the files in it");
      kept.push_back({legacy, filesIn(legacy), 0});
    }
  }
  std::lock_guard lock(mutex_);
  brokenFolders_.erase(variant);
  modelStates_[variant] = State::notDownloaded();
  downloadProgress_[variant] = 0;
  return kept;
}

void ParlatrixManager::downloadModel(const std::string& variant, const ProgressObserver& onProgress,
                                     const foundation::CancellationToken* cancellation) {
  std::string repository = defaultRepository;
  bool wasOnDisk = false;
  {
    std::unique_lock lock(mutex_);
    // One download per model: a second request waits for the running one and takes its outcome, so that
    // two transfers never write the same files.
    bool joined = false;
    while (activeDownloads_.count(variant)) {
      if (!joined)
        Console::print("[ParlatrixManager] Model " + variant + " already downloading, waiting for it");
      joined = true;
      downloadFinished_.wait_for(lock, std::chrono::milliseconds(50));
      if (cancellation && cancellation->isCancelled()) {
        lock.unlock();
        cancellation->checkCancellation();
      }
    }
    if (joined) {
      for (const auto& e : entriesLocked(true))
        if (e.variant == variant) {
          const auto folder = findModelFolder(variant, repositoryFolder(e.repository),
                                              e.repository == defaultRepository, knownVariantsLocked());
          if (folder && isWholeModel(*folder)) return;
          break;
        }
      const auto& state = modelStates_[variant];
      if (state.kind == State::Kind::error) throw ParlatrixManagerError::downloadFailed(state.message);
      // The other download was cancelled: this one fetches the model itself.
    }
    Console::print("[ParlatrixManager] Starting download of " + variant);
    activeDownloads_.insert(variant);
    modelStates_[variant] = State::downloading(0);
    downloadProgress_[variant] = 0;
    for (const auto& e : entriesLocked(true))
      if (e.variant == variant) {
        repository = e.repository;
        break;
      }
    const auto before = findModelFolder(variant, repositoryFolder(repository),
                                        repository == defaultRepository, knownVariantsLocked());
    wasOnDisk = before && isWholeModel(*before);
  }
  struct Active {
    ParlatrixManager& manager;
    const std::string& variant;
    ~Active() {
      std::lock_guard lock(manager.mutex_);
      manager.activeDownloads_.erase(variant);
      manager.downloadFinished_.notify_all();
    }
  } active{*this, variant};
  const auto fail = [&](const std::string& description) {
    std::lock_guard lock(mutex_);
    Console::print("[ParlatrixManager] Download failed: " + description);
    modelStates_[variant] = State::error(description);
  };
  if (!isValidName(variant) || !validRepository(repository)) {
    const ParlatrixManagerError error =
        ParlatrixManagerError::downloadFailed("nome del modello non valido: " + variant);
    fail(error.what());
    throw error;
  }
  // What this download writes, heard on this thread from the hub client: the files it reserved (their
  // partial files) and those it placed whole, with the identity each had then. The user's Cancel takes
  // back only these, and a placed file only while it is still the one placed; never what an earlier
  // download began (its partial files are there before this one starts).
  std::set<fs::path> earlier;
  for (const auto& file : hub::unfinishedFiles(repositoryFolder(repository))) earlier.insert(file);
  std::vector<fs::path> reserved;
  std::vector<std::pair<fs::path, FileIdentity>> placed;
  std::map<fs::path, fs::path> keptAside;  // by the name the file had
  std::optional<fs::path> aside;           // told just before the file that took its name
  const fs::path repositoryRoot = repositoryFolder(repository);
  const auto written = [&](const fs::path& file, hub::SnapshotWrite kind) {
    if (kind == hub::SnapshotWrite::reserved) {
      reserved.push_back(file);
    } else if (kind == hub::SnapshotWrite::keptAside) {
      aside = file;
      const std::string text = "A file that is not the hub's was in the way of the download of " + variant +
                               ": it is kept, as " + file.string();
      Console::print("[ParlatrixManager] " + text);
      logAsync(LogLevel::info, "Parlatrix", text);
    } else if (const auto identity = identityOf(file)) {
      placed.emplace_back(file, *identity);
      recordDownloadedFile(repositoryRoot, file, *identity);
      if (aside) keptAside[file] = *std::exchange(aside, std::nullopt);
    }
  };
  // A file in the way that this program's downloads placed and nobody changed since is its own: the hub's
  // newer file replaces it (it is not the user's to keep).
  const auto ownFile = [&](const fs::path& file) {
    if (!placedByDownload(downloadedFiles(repositoryRoot), file)) return false;
    const std::string text =
        "Replacing " + file.string() +
        " with the hub's changed file: this program downloaded it and nobody changed it since";
    Console::print("[ParlatrixManager] " + text);
    logAsync(LogLevel::info, "Parlatrix", text);
    return true;
  };
  // The user's files kept aside stay listed with the model; when the download ends without the model,
  // each gets its name back first (from the hub's file, while that is still the one placed).
  const auto keepNote = [&] {
    std::lock_guard lock(mutex_);
    auto& notes = keptAside_[variant];
    for (const auto& [file, keptAs] : keptAside)
      if (std::find(notes.begin(), notes.end(), ModelInfo::KeptFile{file, keptAs}) == notes.end())
        notes.push_back({file, keptAs});
  };
  const auto putBack = [&]() -> std::string {
    if (keptAside.empty()) return {};
    const std::string text = putBackKeptAside(placed, keptAside);
    logAsync(LogLevel::info, "Parlatrix", "The download of " + variant + " ended without the model" + text);
    keepNote();
    return text;
  };
  try {
    const fs::path folder = Parlatrix::Parlatrix::download(
        variant, modelsBaseURL_, false, repository, std::nullopt, endpoint_,
        [this, variant, onProgress](const foundation::Progress& progress) {
          const double fraction = progress.fractionCompleted();
          {
            std::lock_guard lock(mutex_);
            // A report that arrives after the final state changes nothing.
            if (modelStates_[variant].kind != State::Kind::downloading) return;
            downloadProgress_[variant] = fraction;
            modelStates_[variant] = State::downloading(fraction);
          }
          if (onProgress) onProgress(fraction);
        },
        cancellation, written, ownFile);
    keepNote();
    std::lock_guard lock(mutex_);
    Console::print("[ParlatrixManager] Downloaded " + variant + " to " + folder.string());
    brokenFolders_.erase(variant);
    modelStates_[variant] = State::downloaded();
    downloadProgress_[variant] = 1.0;
  } catch (const foundation::CancellationError&) {
    // The files fetched so far stay for the next download, which completes the folder fetching only
    // what is missing (a quit, a model switch, the service ending). Only the user's own Cancel throws
    // away what this download wrote, and never anything of a folder that was complete before.
    const bool discard = cancellation && cancellation->discards();
    {
      std::lock_guard lock(mutex_);
      modelStates_[variant] = wasOnDisk ? State::downloaded() : State::notDownloaded();
      downloadProgress_[variant] = 0;
    }
    if (discard && !wasOnDisk) {
      Console::print("[ParlatrixManager] Download of " + variant + " cancelled; " +
                     takeBackDownload(repositoryRoot, reserved, placed, earlier, keptAside));
      keepNote();
    } else if (discard) {
      Console::print("[ParlatrixManager] Download of " + variant +
                     " cancelled; nothing removed (the model was whole on disk before it)" + putBack());
    } else {
      Console::print("[ParlatrixManager] Download of " + variant + " stopped; the files fetched so far stay" +
                     " for the next download" + putBack());
    }
    throw;
  } catch (const hub::HubError& e) {
    if (const auto back = putBack(); !back.empty())
      Console::print("[ParlatrixManager] Download of " + variant + " failed" + back);
    // No answer at all (no network, the hub down): said so, with where the user can go on.
    if (e.errorCase() != hub::HubError::Case::requestFailed || e.status() != 0) {
      fail(e.what());
      throw;
    }
    Console::print(std::string("[ParlatrixManager] The model hub does not answer: ") + e.what());
    const auto error = ParlatrixManagerError::downloadFailed(unreachableHubText(endpoint_));
    fail(error.detail());
    throw error;
  } catch (...) {
    if (const auto back = putBack(); !back.empty())
      Console::print("[ParlatrixManager] Download of " + variant + " failed" + back);
    fail(foundation::describeError(std::current_exception()));
    throw;
  }
}

Parlatrix::ParlatrixConfig engineConfig(const std::string& variant,
                                        const std::optional<std::string>& repository,
                                        const std::optional<fs::path>& modelFolder,
                                        const fs::path& downloadBase, const std::string& endpoint) {
  const bool large = ParlatrixManager::isLargeVariant(variant);
  Parlatrix::ParlatrixConfig config;
  config.model = variant;
  // Loads from the folder the download filled; when there is none yet, downloads into the same tree, so
  // each model is stored once.
  config.downloadBase = downloadBase;
  config.modelRepo = repository;
  if (modelFolder) config.modelFolder = modelFolder->string();
  if (large)
    config.computeOptions =
        Parlatrix::ModelComputeOptions::make(ml::ComputeUnits::cpuAndGPU, ml::ComputeUnits::cpuAndGPU,
                                             ml::ComputeUnits::cpuAndGPU, ml::ComputeUnits::cpuOnly);
  config.verbose = true;
  config.logLevel = Parlatrix::Logging::LogLevel::info;
  config.prewarm = !large;
  config.load = true;
  config.download = true;
  config.useBackgroundDownloadSession = false;
  config.modelEndpoint = endpoint;
  return config;
}

void ParlatrixManager::loadModel(const std::string& variant,
                                 const foundation::CancellationToken* cancellation) {
  // A folder that is missing or that a download left unfinished is completed first, by this manager's
  // own download (cancellable, and never a second transfer beside a running one); the engine itself
  // downloads no model.
  bool complete = false;
  bool listed = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entriesLocked(true))
      if (e.variant == variant) {
        listed = true;
        const auto folder = findModelFolder(variant, repositoryFolder(e.repository),
                                            e.repository == defaultRepository, knownVariantsLocked());
        complete = folder && !activeDownloads_.count(variant) && isWholeModel(*folder);
        break;
      }
  }
  if (listed && !complete && isValidName(variant)) {
    Console::print("[ParlatrixManager] The folder of " + variant +
                   " is missing or unfinished; downloading it");
    downloadModel(variant, {}, cancellation);
  }
  std::unique_lock lock(mutex_);
  if (isLoadingModel_) Console::print("[ParlatrixManager] Model loading already in progress, waiting for it");
  // One load at a time: a second request waits for the running one's outcome.
  loadFinished_.wait(lock, [&] { return !isLoadingModel_; });
  if (cancellation && cancellation->isCancelled()) {
    lock.unlock();
    cancellation->checkCancellation();
  }
  if (loadedModelVariant_ == variant && parlatrix_) {
    Console::print("[ParlatrixManager] Model " + variant + " already loaded");
    return;
  }
  isLoadingModel_ = true;
  const std::uint64_t generation = ++loadGeneration_;
  unloadLocked();
  Console::print("[ParlatrixManager] Loading model " + variant);
  const bool large = isLargeVariant(variant);
  logAsync(LogLevel::info, "Parlatrix",
           "Loading model: " + variant + " (compute: " + (large ? "cpuAndGPU" : "default") + ")");
  modelStates_[variant] = State::loading();
  std::optional<std::string> repository;
  std::optional<fs::path> folder;
  const auto known = knownVariantsLocked();
  for (const auto& e : entriesLocked(true))
    if (e.variant == variant) {
      if (e.repository != defaultRepository) repository = e.repository;
      folder =
          findModelFolder(variant, repositoryFolder(e.repository), e.repository == defaultRepository, known);
      break;
    }
  Console::print("[ParlatrixManager] Loading remote model: " + variant + " from " +
                 repository.value_or("default repo"));
  lock.unlock();
  // Only a whole folder is loaded; what lacks a part is said, never fetched by the engine.
  std::optional<std::string> unusable;
  if (!folder || hub::hasUnfinishedDownload(*folder))
    unusable = "the model folder of " + variant + " is missing or unfinished";
  else if (const auto missing = missingModelFile(*folder))
    unusable = "Model file not found at " + missing->string();

  auto config = engineConfig(variant, repository, folder, modelsBaseURL_, endpoint_);
  // The load's cancellation reaches the engine's own fetches (its tokenizer from the hub), so that a quit
  // or a Cancel does not wait for a connection that went silent.
  if (cancellation) config.cancellation = *cancellation;
  Console::print("[ParlatrixManager] Initializing Parlatrix with model: " + variant);

  std::shared_ptr<Parlatrix::Parlatrix> engine;
  std::exception_ptr failure;
  try {
    if (!isValidName(variant) || (repository && !validRepository(*repository)))
      throw ParlatrixManagerError::downloadFailed("nome del modello non valido: " + variant);
    if (unusable) throw std::runtime_error(*unusable);
    engine = Parlatrix::Parlatrix::create(config);
  } catch (...) {
    failure = std::current_exception();
  }

  lock.lock();
  // A load whose caller cancelled it (a forced reset, or the selection moved away) is dropped like one a
  // reset overtook: the engine never holds a model its caller no longer wants.
  const bool superseded = generation != loadGeneration_;
  const bool reset = superseded || (cancellation && cancellation->isCancelled());
  if (!superseded) isLoadingModel_ = false;
  if (failure && reset) {
    // A load a forced reset dropped: the variant's state is the reset's (or a newer load's) by now.
    Console::print("[ParlatrixManager] Load of " + variant +
                   " failed after a forced reset: " + foundation::describeError(failure));
    if (!superseded) modelStates_[variant] = State::notDownloaded();  // found again on the next listing
    loadFinished_.notify_all();
    std::rethrow_exception(failure);
  }
  if (failure) {
    const std::string description = foundation::describeError(failure);
    Console::print("[ParlatrixManager] Failed to load model: " + description);
    logAsync(LogLevel::error, "Parlatrix", "Failed to load model " + variant + ": " + description);
    modelStates_[variant] = State::error(description);
    loadFinished_.notify_all();
    std::rethrow_exception(failure);
  }
  if (reset) {
    // A forced reset came in while loading: the engine is dropped and the variant stays reset.
    Console::print("[ParlatrixManager] Load of " + variant + " dropped after a forced reset");
    if (!superseded) modelStates_[variant] = State::notDownloaded();
    loadFinished_.notify_all();
    throw ParlatrixManagerError(ParlatrixManagerError::Kind::modelNotLoaded);
  }
  parlatrix_ = std::make_shared<LoadedEngine>(LoadedEngine{std::move(engine)});
  loadedModelVariant_ = variant;
  modelStates_[variant] = State::ready();
  Console::print("[ParlatrixManager] Model " + variant + " loaded and ready");
  logAsync(LogLevel::info, "Parlatrix", "Model " + variant + " loaded and ready");
  loadFinished_.notify_all();
}

void ParlatrixManager::forceResetState(const std::string& variant) {
  std::lock_guard lock(mutex_);
  // The engine and the loaded variant go together, so nothing reads "loaded" without an engine.
  unloadLocked();
  modelStates_[variant] = State::notDownloaded();
  downloadProgress_[variant] = 0;
  isLoadingModel_ = false;
  ++loadGeneration_;
  loadFinished_.notify_all();
  Console::print("[ParlatrixManager] Force reset state for " + variant);
}

std::optional<std::string> ParlatrixManager::autoPromptForLanguage(
    const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  static const std::map<std::string, std::string> prompts = {
      {"it", "Trascrizione in italiano."},
      {"es", "Transcripción en español."},
      {"fr", "Transcription en français."},
      {"de", "Transkription auf Deutsch."},
      {"pt", "Transcrição em português."},
      {"ja", "日本語の文字起こし。"},
      {"zh", "中文转录。"},
  };
  const auto it = prompts.find(*language);
  if (it == prompts.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ParlatrixManager::buildEffectivePrompt(
    const std::optional<std::string>& language, const std::optional<std::string>& userPrompt) {
  const auto automatic = autoPromptForLanguage(language);
  const bool user = userPrompt && !userPrompt->empty();
  if (automatic && user) return *automatic + " " + *userPrompt;
  if (user) return *userPrompt;
  return automatic;
}

Parlatrix::DecodingOptions ParlatrixManager::decodingOptions(
    const std::optional<std::string>& language, const std::optional<std::vector<int>>& promptTokens) {
  Parlatrix::DecodingOptions::Arguments a;
  a.verbose = true;
  a.task = Parlatrix::DecodingTask::transcribe;
  a.language = language;
  a.temperature = 0.0f;
  a.temperatureIncrementOnFallback = 0.2f;
  a.temperatureFallbackCount = 2;
  a.sampleLength = 224;
  a.topK = 5;
  a.usePrefillPrompt = promptTokens.has_value();
  a.usePrefillCache = true;
  a.skipSpecialTokens = true;
  a.withoutTimestamps = false;
  a.wordTimestamps = false;
  a.clipTimestamps = {};
  a.windowClipTime = 1.0f;
  a.promptTokens = promptTokens;
  a.suppressBlank = false;
  a.compressionRatioThreshold = 2.4f;
  a.logProbThreshold = -1.0f;
  a.firstTokenLogProbThreshold = std::nullopt;
  a.noSpeechThreshold = 0.3f;
  a.concurrentWorkerCount = 4;
  a.chunkingStrategy = Parlatrix::ChunkingStrategy::none;
  return Parlatrix::DecodingOptions(a);
}

TranscriptionResult ParlatrixManager::transcribeStreaming(const std::vector<float>& audioSamples,
                                                          const std::optional<std::string>& language,
                                                          const std::optional<std::string>& prompt,
                                                          const SegmentObserver& onSegment,
                                                          const foundation::CancellationToken* cancellation) {
  std::shared_ptr<Parlatrix::Parlatrix> engine;
  std::string variant;
  {
    std::lock_guard lock(mutex_);
    if (!parlatrix_ || !loadedModelVariant_)
      throw ParlatrixManagerError(ParlatrixManagerError::Kind::modelNotLoaded);
    engine = parlatrix_->engine;
    variant = *loadedModelVariant_;
  }
  const auto effective = buildEffectivePrompt(language, prompt);
  std::optional<std::vector<int>> promptTokens;
  if (effective) {
    if (const auto tokenizer = engine->tokenizer()) {
      const int begin = tokenizer->specialTokens().specialTokenBegin;
      std::vector<int> kept;
      for (int id : tokenizer->encode(*effective))
        if (id < begin) kept.push_back(id);
      Console::print("[ParlatrixManager] Using prompt tokens: " + std::to_string(kept.size()) +
                     " tokens for '" + *effective + "'");
      promptTokens = std::move(kept);
    }
  }
  const auto options = decodingOptions(language, promptTokens);
  const double seconds = double(audioSamples.size()) / 16000.0;
  Console::print("[ParlatrixManager] Transcribing " + std::to_string(audioSamples.size()) + " samples (" +
                 oneDecimal(seconds) + "s), language=" + language.value_or("auto") +
                 ", prompt=" + effective.value_or("none"));
  logAsync(LogLevel::info, "Parlatrix",
           "Transcribing " + std::to_string(audioSamples.size()) + " samples (" + oneDecimal(seconds) +
               "s), lang=" + language.value_or("auto"));

  const auto toSegment = [](const Parlatrix::TranscriptionSegment& s) {
    TranscriptionSegment t;
    t.id = foundation::makeUuid();
    t.text = s.text;
    t.startTime = static_cast<double>(s.start);
    t.endTime = static_cast<double>(s.end);
    return t;
  };
  const auto results = engine->transcribe(
      std::span<const float>(audioSamples), options, {},
      [&](const std::vector<Parlatrix::TranscriptionSegment>& found) {
        if (onSegment)
          for (const auto& s : found) onSegment(toSegment(s));
      },
      cancellation);

  Console::print("[ParlatrixManager] Got " + std::to_string(results.size()) + " transcription results");
  std::string joined;
  std::vector<TranscriptionSegment> segments;
  std::string languageOut = language.value_or("auto");
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) continue;
    const auto text = results[i]->text();
    const auto engineSegments = results[i]->segments();
    Console::print("[ParlatrixManager] Result " + std::to_string(i) + ": text='" +
                   firstCharacters(text, 100) + "', segments=" + std::to_string(engineSegments.size()) +
                   ", lang=" + results[i]->language());
    joined += text;
    languageOut = results[i]->language();
    for (const auto& s : engineSegments) segments.push_back(toSegment(s));
  }
  Console::print("[ParlatrixManager] Final: '" + firstCharacters(joined, 100) + "' (" +
                 std::to_string(segments.size()) + " segments)");
  logAsync(
      LogLevel::info, "Parlatrix",
      "Result: '" + firstCharacters(joined, 80) + "' (" + std::to_string(segments.size()) + " segments)");
  TranscriptionResult result;
  result.text = trimmed(joined);
  result.segments = std::move(segments);
  result.language = languageOut;
  result.audioDuration = double(audioSamples.size()) / 16000.0;
  result.modelName = variant;
  result.transcriptionDate = std::chrono::system_clock::now();
  return result;
}

std::vector<std::string> ParlatrixManager::discoverVariants(
    const std::string& repository, const std::optional<std::string>& endpoint,
    const foundation::CancellationToken* cancellation) {
  const auto slash = repository.find('/');
  if (!validRepository(repository) || repository.find('/', slash + 1) != std::string::npos)
    throw ParlatrixManagerError::downloadFailed("URL non valida per il repository");
  const std::string url = endpoint.value_or(hubEndpoint()) + "/api/models/" +
                          net::percentEncodePath(repository.substr(0, slash)) + "/" +
                          net::percentEncodePath(repository.substr(slash + 1));
  if (!net::parseUrl(url)) throw ParlatrixManagerError::downloadFailed("URL non valida per il repository");
  const net::HttpClient client(net::ClientOptions{net::ProxySettings::fromEnvironment(), {}, "Tonwick/0.1"});
  net::HttpResponse response;
  try {
    net::TransferOptions options;
    if (cancellation) options.cancellation = *cancellation;
    response = client.get(net::HttpRequest{url}, options);
  } catch (const net::NetError& e) {
    // Every answer but 200 means the same to the user; transport failures pass on as they are.
    if (e.status() == 0) throw;
    response.status = e.status();
  }
  if (response.status != 200)
    throw ParlatrixManagerError::downloadFailed("Repository non trovato: " + repository);
  const foundation::Json body = foundation::parseJson(response.body);
  if (!body.is_object()) throw foundation::JsonError("expected a JSON object");
  const auto siblings = body.find("siblings");
  if (siblings == body.end() || siblings->is_null())
    throw ParlatrixManagerError::downloadFailed("Nessun file nel repository");
  if (!siblings->is_array()) throw foundation::JsonError("\"siblings\" is not an array");
  std::set<std::string> folders;
  for (const auto& sibling : *siblings) {
    const std::string path =
        foundation::decodeValue<std::string>(foundation::requireKey(sibling, "rfilename"), "rfilename");
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i <= path.size();) {
      const std::size_t j = std::min(path.find('/', i), path.size());
      if (j > i) pieces.push_back(path.substr(i, j - i));
      i = j + 1;
    }
    if (pieces.size() < 2) continue;
    std::string lower = path;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // ".mlmodelc" is the stored name of a compiled model bundle folder.
    const bool model = lower.find(".mlmodelc") != std::string::npos ||
                       (lower.size() >= 11 && lower.compare(lower.size() - 11, 11, "config.json") == 0);
    // Only names that are safe as folder names become variants.
    if (model && isValidName(pieces[0])) folders.insert(pieces[0]);
  }
  if (folders.empty())
    throw ParlatrixManagerError::downloadFailed("Nessun modello Parlatrix trovato nel repository");
  return {folders.begin(), folders.end()};
}

}  // namespace Tonwick
