#pragma once
// Keeping recordings playable when the process is told to stop: every open AudioFileSink is registered,
// and finishOpenWritersForExit() finishes them all (trailers, header sizes, flush to disk).

#include <functional>
#include <initializer_list>

namespace audio {

class AudioFileSink;

// Finishes every open file. Safe to call from any ordinary thread, more than once.
// Returns the number of files finished.
int finishOpenWritersForExit();

// Installs handlers for the given signals (default SIGINT, SIGTERM, SIGHUP): on delivery a dedicated thread
// finishes the open files, then the signal is raised again with its default action, so the process ends
// as it would have. Also finishes open files at exit(). The files are finished and the exit work run once,
// by whichever of a signal and exit() comes first; the other waits until that run is over (a signal then
// still ends the process). Call once, early; later calls add signals.
void installExitSignalHandlers(std::initializer_list<int> signalNumbers = {});

// Work that must be done before the process ends by one of those signals or by exit(), run after the open
// files are finished (a file still being written beside a recording). Returns a key for removeExitWork().
int addExitWork(std::function<void()> work);
// Waits for the work when it runs at that moment.
void removeExitWork(int key);

namespace detail {
void registerOpenWriter(AudioFileSink* sink);
void unregisterOpenWriter(AudioFileSink* sink);
}  // namespace detail

}  // namespace audio
