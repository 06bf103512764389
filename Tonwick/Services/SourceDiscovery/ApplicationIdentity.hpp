#pragma once
// Which application a playback stream belongs to, as the source list shows it: its name (application.name,
// else the binary) and its identifier (application.id, else the binary, else the name). Programs that
// play through short-lived processes (a player that starts one process per track) keep this identity from
// one process to the next, while the process id changes.

#include <optional>

#include "Platform/Capture/SinkInputInfo.hpp"
#include "Tonwick/Models/AppInfo.hpp"

namespace Tonwick {

// The application of a stream; absent for a stream that names no program.
std::optional<AppInfo> applicationOfStream(const capture::SinkInputInfo& stream);

// The stream belongs to the same application as `app` (same name and identifier), whatever its process.
bool isSameApplication(const AppInfo& app, const capture::SinkInputInfo& stream);

}  // namespace Tonwick
