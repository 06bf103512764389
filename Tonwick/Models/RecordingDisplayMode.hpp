#pragma once
// Where a running recording is shown: the floating bar (main window hidden), the main window (bar
// hidden), or neither (only the tray item remains).

namespace Tonwick {

enum class RecordingDisplayMode { floatingBar, mainWindow, hidden };

}  // namespace Tonwick
