#!/usr/bin/env bash
# Installs the Debian packages the shell needs to build, run and be tested,
# and any further packages named as arguments (e.g. a tool that only one make
# target uses). Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  # toolchain (GCC brings the sanitizer runtimes) and the format check
  build-essential cmake ninja-build pkg-config clang-format
  # core libraries
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libarchive-dev libsqlite3-dev
  libgtest-dev libgmock-dev
  # window and web view
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  # audio decoding and output
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev portaudio19-dev ffmpeg
  # running without a display or sound card, and the end-to-end tests
  xvfb xauth webkit2gtk-driver python3 python3-selenium fonts-noto-color-emoji
  pulseaudio pulseaudio-utils libasound2-plugins
  # a private session bus for the file manager's reveal call
  dbus-daemon
  # the diagnostics bundle's tests check the zip with Info-ZIP's own reader
  unzip
  # the page's browser tests
  chromium
  # signatures of shell updates, made at test time
  minisign
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm build the page. A machine that already has them (possibly
# from another source, with npm bundled) keeps its own.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "[setup] all packages present"
fi
