/*
 * Finds the recordable applications and input devices by querying the sound server on worker
 * threads, and publishes the lists on the GUI thread. refresh, refreshApplications and
 * refreshDevices all go through runQueries. It numbers each query, opens its own client on a
 * worker and hands a Result back through invokeQueued. The publish methods then drop results older
 * than the list shown, keep the old list on error, and signal only when the list's ids change. A
 * separate long-lived listener client turns server change events into coalesced partial refreshes,
 * and the timer runs full refreshes. Only a full refresh sets isRefreshing and clears the last
 * error.
 */
#include "Tonwick/Services/SourceDiscovery/SourceDiscoveryService.hpp"

#include <unistd.h>

#include <QCollator>
#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <map>

#include "Platform/Capture/PulseClient.hpp"
#include "Platform/Foundation/ErrorDescription.hpp"
#include "Tonwick/Services/SourceDiscovery/ApplicationIdentity.hpp"
#include "Tonwick/Services/SourceDiscovery/DiscoveryError.hpp"
#include "Tonwick/Services/Threading/QueuedCall.hpp"

namespace Tonwick {

// What one worker query brings back: which lists were asked for, the query numbers taken for them
// (0 when a list was not asked for), and for each list either the list or an error.
struct SourceDiscoveryService::Result {
  bool queriedApplications = false;
  bool queriedDevices = false;
  std::uint64_t applicationsQuery = 0;
  std::uint64_t devicesQuery = 0;
  std::vector<AudioSource> applications;
  std::vector<AudioSource> devices;
  std::exception_ptr applicationsError;
  std::exception_ptr devicesError;
};

namespace {

// Delay before a partial refresh after a change event; further events of the same kind inside this
// window add no refresh.
constexpr int changeCoalescingMs = 30;

}  // namespace

SourceDiscoveryService::SourceDiscoveryService(QObject* parent, std::chrono::milliseconds listenerConnect)
    : QObject(parent), listenerConnect_(listenerConnect) {
  // Every tick runs a full refresh, and refresh() ignores a tick that comes while a full refresh
  // is still running.
  connect(&refreshTimer_, &QTimer::timeout, this, [this] { refresh(); });
  // Connects at once, so construction may wait up to listenerConnect when the server does not
  // answer.
  setupDeviceListener();
}

SourceDiscoveryService::~SourceDiscoveryService() {
  // Stopped first, so that no tick starts a new query during teardown.
  refreshTimer_.stop();
  listener_.reset();   // no change event arrives after this
  workers_.joinAll();  // nothing is published after this
}

QString SourceDiscoveryService::lastErrorDescription() const {
  return QString::fromStdString(foundation::describeError(lastError_));
}

std::vector<AudioSource> SourceDiscoveryService::makeApplicationSources(
    const std::vector<capture::SinkInputInfo>& streams, std::int32_t ownProcess) {
  // One entry per running program, in the order the server lists their first stream.
  std::vector<AppInfo> apps;
  for (const auto& s : streams) {
    if (s.mediaRole == "event") continue;  // notification and event sounds are not recordable sources
    // A stream that reports process id 0 is never dropped as this process's own.
    if (s.processId != 0 && s.processId == ownProcess) continue;
    auto application = applicationOfStream(s);
    if (!application) continue;
    AppInfo info = std::move(*application);
    // Streams that give an equal AppInfo collapse into the first one's entry, so each distinct
    // AppInfo yields a single source.
    if (std::find(apps.begin(), apps.end(), info) != apps.end()) continue;
    apps.push_back(std::move(info));
  }
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // stable_sort keeps the server's order for names that compare equal without regard to case, so
  // "foo" and "Foo" stay in the order they were listed.
  std::stable_sort(apps.begin(), apps.end(), [&](const AppInfo& a, const AppInfo& b) {
    return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
  });
  std::vector<AudioSource> sources;
  sources.reserve(apps.size());
  for (auto& a : apps) sources.push_back(AudioSource::application(std::move(a)));
  return sources;
}

AudioDeviceInfo SourceDiscoveryService::makeDeviceInfo(const capture::SourceInfo& source) {
  AudioDeviceInfo info;
  info.id = std::to_string(source.index);
  // The server's device name is persistent. Should it ever be missing, fall back on something that stays
  // the same from one refresh to the next, so a stored choice can still be found.
  if (!source.name.empty()) {
    info.uid = source.name;
  } else if (!source.description.empty()) {
    // With no name but the description "USB Mic", the uid is "source:USB Mic"; with neither, index
    // 5 gives "source-index:5".
    info.uid = "source:" + source.description;
  } else {
    info.uid = "source-index:" + std::to_string(source.index);
  }
  info.name = source.description.empty() ? "Unknown Device" : source.description;
  info.manufacturer = source.vendor.empty() ? "Unknown" : source.vendor;
  // Rates and channel counts of zero or less become 44100 Hz and 2 channels.
  info.sampleRate = source.sampleRate > 0 ? source.sampleRate : 44100;
  info.channelCount = source.channelCount > 0 ? source.channelCount : 2;
  info.isInput = true;
  info.isOutput = false;
  return info;
}

void SourceDiscoveryService::runQueries(bool applications, bool devices,
                                        std::function<void(Result)> publish) {
  // The guard is checked on the GUI thread, so a result that arrives after the service is gone is
  // dropped there.
  QPointer<SourceDiscoveryService> guard(this);
  const std::int32_t ownProcess = static_cast<std::int32_t>(getpid());
  // The numbers are taken on the calling thread before the worker starts, so a later call always
  // has the higher number even when its worker finishes first.
  const std::uint64_t applicationsQuery = applications ? ++applicationsQueried_ : 0;
  const std::uint64_t devicesQuery = devices ? ++devicesQueried_ : 0;
  // Each call gets its own worker and its own client, so several queries may run side by side.
  workers_.start([=, publish = std::move(publish)]() mutable {
    Result result;
    result.queriedApplications = applications;
    result.queriedDevices = devices;
    result.applicationsQuery = applicationsQuery;
    result.devicesQuery = devicesQuery;
    std::unique_ptr<capture::PulseClient> client;
    try {
      // A failed connection leaves client null, and each list that was asked for then reports its
      // own error case below.
      client = std::make_unique<capture::PulseClient>("Tonwick");
    } catch (const std::exception&) {
    }
    if (applications) {
      try {
        if (!client) throw DiscoveryError(DiscoveryError::Case::screenCaptureNotAvailable);
        result.applications = makeApplicationSources(client->sinkInputs(), ownProcess);
      } catch (const capture::PulseError&) {
        result.applicationsError =
            std::make_exception_ptr(DiscoveryError(DiscoveryError::Case::screenCaptureNotAvailable));
      } catch (...) {
        result.applicationsError = std::current_exception();
      }
    }
    if (devices) {
      try {
        if (!client) throw DiscoveryError(DiscoveryError::Case::deviceEnumerationFailed);
        for (const auto& s : client->inputDevices()) {
          result.devices.push_back(AudioSource::audioDevice(makeDeviceInfo(s)));
        }
      } catch (const capture::PulseError&) {
        result.devicesError =
            std::make_exception_ptr(DiscoveryError(DiscoveryError::Case::deviceEnumerationFailed));
      } catch (...) {
        result.devicesError = std::current_exception();
      }
    }
    client.reset();
    // Nothing to publish to once the application is gone.
    auto* application = QCoreApplication::instance();
    if (!application) return;
    // Queued on the application object rather than on the service, so the hand-off never depends
    // on the service still existing; the guard decides whether to publish.
    invokeQueued(application, [guard, publish = std::move(publish), result = std::move(result)]() mutable {
      if (guard) publish(std::move(result));
    });
  });
}

void SourceDiscoveryService::refresh(std::function<void()> done) {
  // A second full refresh while one runs is dropped, and its done is never called; partial
  // refreshes have no such guard.
  if (isRefreshing_) return;
  setRefreshing(true);
  // Clearing here means a successful refresh shows no stale error, and a failing list sets the
  // error again when it is published.
  setLastError(nullptr);
  runQueries(true, true, [this, done = std::move(done)](Result result) {
    // Applications publish before devices, so when both fail, lastError ends up as the devices
    // error.
    publishApplications(result);
    publishDevices(result);
    setRefreshing(false);
    // This is how the listener comes back after the server was absent or went away; the retry may
    // block the GUI thread for up to listenerConnect.
    if (!listener_) setupDeviceListener();  // the server may have come back
    if (done) done();
  });
}

void SourceDiscoveryService::refreshApplications(std::function<void()> done) {
  runQueries(true, false, [this, done = std::move(done)](Result result) {
    publishApplications(result);
    if (done) done();
  });
}

void SourceDiscoveryService::refreshDevices(std::function<void()> done) {
  runQueries(false, true, [this, done = std::move(done)](Result result) {
    publishDevices(result);
    if (done) done();
  });
}

void SourceDiscoveryService::publishApplications(const Result& result) {
  // Example: applications queries 3 and 4 are in flight and 4 publishes first, so shown becomes 4
  // and result 3, list or error, is dropped here.
  if (result.applicationsQuery < applicationsShown_) return;  // a newer list is already shown
  if (result.applicationsError) {
    setLastError(result.applicationsError);  // the previous list stays
    return;
  }
  // Entries are compared by source id plus process id, so a program that restarts under a new
  // process signals a change, while changes to other fields do not.
  std::vector<std::string> before, after;
  for (const auto& a : applications_) before.push_back(a.id() + "/" + std::to_string(a.appInfo()->processID));
  for (const auto& a : result.applications)
    after.push_back(a.id() + "/" + std::to_string(a.appInfo()->processID));
  // The list is stored even when the ids match, so fields outside the comparison stay current
  // without a signal.
  applications_ = result.applications;
  applicationsShown_ = result.applicationsQuery;
  if (before != after) emit applicationsChanged();
}

void SourceDiscoveryService::publishDevices(const Result& result) {
  if (result.devicesQuery < devicesShown_) return;
  if (result.devicesError) {
    setLastError(result.devicesError);
    return;
  }
  std::vector<std::string> before, after;
  // Devices are compared by source id plus server index, so a device that comes back under a new
  // index signals a change.
  for (const auto& d : inputDevices_) before.push_back(d.id() + "/" + d.deviceInfo()->id);
  for (const auto& d : result.devices) after.push_back(d.id() + "/" + d.deviceInfo()->id);
  inputDevices_ = result.devices;
  devicesShown_ = result.devicesQuery;
  if (before != after) emit inputDevicesChanged();
}

void SourceDiscoveryService::startAutoRefresh(double interval) {
  refreshTimer_.stop();
  // Clamped to 0 to 86400 seconds and converted to ms: 2.5 gives 2500 ms, and -1 gives 0, which
  // fires on each pass of the event loop.
  refreshTimer_.setInterval(static_cast<int>(std::clamp(interval, 0.0, 86400.0) * 1000.0));
  refreshTimer_.start();
  // The first refresh runs at once, not after one interval.
  refresh();
}

void SourceDiscoveryService::stopAutoRefresh() {
  refreshTimer_.stop();
}

void SourceDiscoveryService::setupDeviceListener() {
  try {
    auto client = std::make_unique<capture::PulseClient>("Tonwick", std::nullopt, listenerConnect_);
    QPointer<SourceDiscoveryService> guard(this);
    // Called on the client's thread; everything it starts runs on the GUI thread. Bursts of events
    // (a new stream is announced, then changed) collapse into one refresh.
    client->setTerminationHandler(
        [this](const capture::PulseError&) { invokeQueued(this, [this] { listener_.reset(); }); });
    client->subscribe([this](const capture::ChangeEvent& event) {
      using Facility = capture::ChangeEvent::Facility;
      // Only device and playback-stream events lead to a refresh; events of every other facility
      // are ignored.
      if (event.facility != Facility::source && event.facility != Facility::sinkInput) return;
      const bool devices = event.facility == Facility::source;
      invokeQueued(this, [this, devices] {
        // There is one flag per kind, so a burst of stream events never holds back a device
        // refresh, nor the other way round.
        bool& queued = devices ? devicesRefreshQueued_ : applicationsRefreshQueued_;
        if (queued) return;
        queued = true;
        // Example: three stream events within 30 ms set the flag once and lead to one
        // refreshApplications call; the flag clears just before that call, so a later event opens
        // a new window.
        QTimer::singleShot(changeCoalescingMs, this, [this, devices] {
          (devices ? devicesRefreshQueued_ : applicationsRefreshQueued_) = false;
          if (devices) {
            refreshDevices({});
          } else {
            refreshApplications({});
          }
        });
      });
    });
    listener_ = std::move(client);
  } catch (const std::exception&) {
    listener_.reset();  // no server now; the next full refresh tries again
  }
}

void SourceDiscoveryService::setRefreshing(bool refreshing) {
  if (isRefreshing_ == refreshing) return;
  isRefreshing_ = refreshing;
  emit isRefreshingChanged();
}

void SourceDiscoveryService::setLastError(std::exception_ptr error) {
  // A null error while none is set emits nothing, but any non-null error emits, even the same one
  // again.
  if (!error && !lastError_) return;
  lastError_ = error;
  emit lastErrorChanged();
}

}  // namespace Tonwick
