#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tonwick needs.
# Quick when everything is already installed: apt is only called for what is missing.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build ccache pkg-config git clang-format python3
  libgtest-dev libgmock-dev libbenchmark-dev
  # foundation
  nlohmann-json3-dev zlib1g-dev libicu-dev libpcre2-dev libcld2-dev
  # audio files and conversion
  libsndfile1-dev libflac-dev libsoxr-dev
  libavcodec-dev libavformat-dev libavutil-dev libswresample-dev
  # capture and the private sound server used by tests
  libpulse-dev pulseaudio pulseaudio-utils sox
  pipewire pipewire-bin pipewire-pulse wireplumber
  # speech for the front end's mel check
  espeak-ng
  # model runtime, its conformance data and the test-model generators
  libopenblas-dev libonnx-dev libprotobuf-dev protobuf-compiler libonnx-testdata
  python3-torch python3-onnx python3-numpy
  # network, model hub, updates
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev libsodium-dev
  # application
  qt6-base-dev qt6-declarative-dev qt6-tools-dev qt6-svg-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtqml-workerscript qml6-module-qtquick-templates
  qml6-module-qt5compat-graphicaleffects qml6-module-qttest qml6-module-qtquick-dialogs
  # Qt's own file and folder dialogs (used where the desktop offers no native ones) list folders with it
  qml6-module-qt-labs-folderlistmodel
  qt6-qpa-plugins libqt6svg6
  # the floating bar's hints to the window manager (every workspace)
  libxcb1-dev
  dbus dbus-daemon dbus-x11 xvfb xauth
  # window tests: a tray host on the private X server, real pointer clicks and window properties
  trayer xdotool x11-utils
  # recording tests: a drive whose server stops answering (a FUSE mount)
  bindfs fuse3
  # run time: opening folders and links in the desktop's programs
  xdg-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "install-deps: these Debian packages are missing and installing them needs root, but sudo is not" \
      "installed. As root, run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-y -q -o DPkg::Lock::Timeout=600 --no-install-recommends)
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -q
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install "${missing[@]}"
