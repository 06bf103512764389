#pragma once
// The recordable applications and input devices the main window offers, from the sound server.
// Applications are the programs with a playback stream (one entry per process), sorted by name without
// regard to case; event sounds (media.role "event") and this process itself are left out. Input devices
// are the sources that are not monitors, in the server's order. The whole-system source is not listed.
//
// Refreshes run their queries on worker threads of the service and publish on the GUI thread; the
// service's end waits for the queries under way (they end with their connection to the server). A listener on
// the server's change events refreshes the devices when a device comes or goes, and the applications when a
// playback stream does.

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Capture/SinkInputInfo.hpp"
#include "Platform/Capture/SourceInfo.hpp"
#include "Platform/Foundation/WorkerThreads.hpp"
#include "Tonwick/Models/AudioSource.hpp"

namespace capture {
class PulseClient;
}

namespace Tonwick {

class SourceDiscoveryService : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY isRefreshingChanged)
  Q_PROPERTY(QString lastErrorDescription READ lastErrorDescription NOTIFY lastErrorChanged)

 public:
  // How long the listener may take to connect to the server (as the service starts, and at a refresh while
  // it has none).
  static constexpr std::chrono::milliseconds listenerConnectTimeout{1000};

  explicit SourceDiscoveryService(QObject* parent = nullptr,
                                  std::chrono::milliseconds listenerConnect = listenerConnectTimeout);
  ~SourceDiscoveryService() override;

  const std::vector<AudioSource>& applications() const { return applications_; }
  const std::vector<AudioSource>& inputDevices() const { return inputDevices_; }
  bool isRefreshing() const { return isRefreshing_; }
  std::exception_ptr lastError() const { return lastError_; }
  QString lastErrorDescription() const;

  // Refreshes both lists; returns at once (without calling `done`) while a full refresh runs.
  void refresh(std::function<void()> done = {});
  // Refreshes at once and then every `interval` seconds; a running loop is replaced.
  Q_INVOKABLE void startAutoRefresh(double interval);
  Q_INVOKABLE void stopAutoRefresh();
  bool isAutoRefreshing() const { return refreshTimer_.isActive(); }
  bool hasDeviceListener() const { return listener_ != nullptr; }

  // The list rules, applied to what the server reports (ownProcess is left out).
  static std::vector<AudioSource> makeApplicationSources(const std::vector<capture::SinkInputInfo>& streams,
                                                         std::int32_t ownProcess);
  static AudioDeviceInfo makeDeviceInfo(const capture::SourceInfo& source);

 signals:
  void applicationsChanged();
  void inputDevicesChanged();
  void isRefreshingChanged();
  void lastErrorChanged();

 private:
  struct Result;
  void runQueries(bool applications, bool devices, std::function<void(Result)> publish);
  void refreshApplications(std::function<void()> done);
  void refreshDevices(std::function<void()> done);
  void publishApplications(const Result& result);
  void publishDevices(const Result& result);
  void setupDeviceListener();
  void setRefreshing(bool refreshing);
  void setLastError(std::exception_ptr error);

  std::vector<AudioSource> applications_;
  std::vector<AudioSource> inputDevices_;
  bool isRefreshing_ = false;
  std::exception_ptr lastError_;
  QTimer refreshTimer_;
  std::unique_ptr<capture::PulseClient> listener_;
  std::chrono::milliseconds listenerConnect_;
  bool applicationsRefreshQueued_ = false;
  bool devicesRefreshQueued_ = false;
  // Queries run side by side and may finish out of order: a list older than the one shown is dropped.
  std::uint64_t applicationsQueried_ = 0, devicesQueried_ = 0;
  std::uint64_t applicationsShown_ = 0, devicesShown_ = 0;
  foundation::WorkerThreads workers_;  // the queries' threads, joined first as the service goes
};

}  // namespace Tonwick
