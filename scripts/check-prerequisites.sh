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
