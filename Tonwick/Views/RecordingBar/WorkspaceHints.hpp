#pragma once
// Hints for the window manager that Qt has no words for. On X11 they are the EWMH properties of the
// window; elsewhere they do nothing.

class QWindow;

namespace Tonwick::WorkspaceHints {

// The window stays on every workspace (desktop): _NET_WM_DESKTOP 0xFFFFFFFF and the sticky state. Set
// before each show, as window managers read them when they take a window on.
void stayOnEveryWorkspace(QWindow& window);

}  // namespace Tonwick::WorkspaceHints
