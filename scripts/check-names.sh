#!/usr/bin/env bash
# Fails when our code, tests or texts use another platform's names (its products, settings panes, class
# prefixes, section markers). The files listed below keep such names on purpose, each for the reason given.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='macOS|\bMac\b|\bFinder\b|System Preferences|\bAV[A-Z][a-z]|MLMultiArray|PixelBuffer|Neural Engine|// MARK'
keep=(
  # FFmpeg's own type names (AVFormatContext, AVFrame, ...): the library we read and write audio with.
  Platform/Audio/AacBackend.cpp
  Platform/Audio/AudioFileReader.cpp
  Platform/Audio/FFmpegSupport.hpp
  tests/Parlatrix/Audio/AudioLoadingTests.cpp
  tests/Parlatrix/Utilities/ResultWritersTests.cpp
  tests/Platform/Audio/AudioFileReaderTests.cpp
  tests/Tonwick/Managers/RecordingEndToEndTests.cpp
)
excludes=(':!tests/data' ':!scripts/check-names.sh')
for file in "${keep[@]}"; do excludes+=(":!$file"); done
if found=$(git grep -nIE "$pattern" -- "${excludes[@]}"); then
  echo "$found" >&2
  echo "names: the lines above use another platform's names; say what happens here (file manager, sound" \
    "settings, multi-array, file writer) or, where a stored layout or a peer needs the name, keep it with a" \
    "one-line comment and list the file in scripts/check-names.sh" >&2
  exit 1
fi
echo "names: no other platform's names"
