#!/usr/bin/env bash
# Fails, naming the Debian package, when a program or data set the tests need is not there (for example a
# pulseaudio that is installed but not on PATH). scripts/test.sh runs it before building.
set -euo pipefail
missing=0
need_program() {  # program package
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "test: $1 is not on PATH: install the Debian package $2 (scripts/install-deps.sh)" >&2
    missing=1
  fi
}
need_path() {  # path what package
  if [ ! -e "$1" ]; then
    echo "test: $2 ($1) is missing: install the Debian package $3 (scripts/install-deps.sh)" >&2
    missing=1
  fi
}
# The QML modules the windows load at run time, Qt's file and folder dialogs among them: without one a view
# fails to load, or a dialog does not open.
qml_dir=$(qtpaths6 --query QT_INSTALL_QML 2>/dev/null || echo "/usr/lib/$(uname -m)-linux-gnu/qt6/qml")
need_qml() {  # module folder under the QML directory, package
  need_path "$qml_dir/$1/qmldir" "the QML module ${1//\//.}" "$2"
}
need_qml QtQuick qml6-module-qtquick
need_qml QtQuick/Controls qml6-module-qtquick-controls
need_qml QtQuick/Layouts qml6-module-qtquick-layouts
need_qml QtQuick/Templates qml6-module-qtquick-templates
need_qml QtQuick/Window qml6-module-qtquick-window
need_qml QtQml/WorkerScript qml6-module-qtqml-workerscript
need_qml QtQuick/Dialogs qml6-module-qtquick-dialogs
need_qml Qt/labs/folderlistmodel qml6-module-qt-labs-folderlistmodel
need_program pulseaudio pulseaudio
for p in pactl pacat parec; do need_program "$p" pulseaudio-utils; done
need_program pipewire pipewire-bin
need_program wireplumber wireplumber
need_program pipewire-pulse pipewire-pulse
need_program dbus-daemon dbus-daemon
need_program xvfb-run xvfb
need_program trayer trayer
need_program xdotool xdotool
need_program xprop x11-utils
need_program bindfs bindfs
need_program fusermount3 fuse3
need_program clang-format clang-format
need_path /usr/bin/python3 "Debian's python3" python3
need_path /usr/include/onnx/backend/test/data/node "the ONNX backend test data" libonnx-testdata
# The model generators run Debian's own python (tools/modelgen), whatever python3 comes first on PATH.
if ! /usr/bin/python3 -c 'import torch, onnx, numpy' >/dev/null 2>&1; then
  echo "test: /usr/bin/python3 cannot import torch, onnx and numpy (the test-model generators): install the Debian" \
    "packages python3-torch python3-onnx python3-numpy (scripts/install-deps.sh)" >&2
  missing=1
fi
exit $missing
