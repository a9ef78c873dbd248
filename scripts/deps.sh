#!/usr/bin/env bash
# Installs the Debian packages the kit builds, tests and benchmarks with.
set -euo pipefail
pkgs=(cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev
      libbenchmark-dev zlib1g-dev clang libclang-rt-14-dev ffmpeg binutils python3
      nlohmann-json3-dev libzmq3-dev libnng-dev help2man
      libavformat-dev libavcodec-dev libavutil-dev libsqlite3-dev libisal-dev
      libblkid-dev e2fsprogs dosfstools fdisk util-linux chromium libsystemd-dev systemd libtomlplusplus-dev man-db
      libcpp-httplib-dev
      python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
      gstreamer1.0-plugins-ugly gstreamer1.0-libav faketime)
# Node.js and npm for the browser tests (any install that puts them on PATH).
command -v node >/dev/null && command -v npm >/dev/null || pkgs+=(nodejs npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -y >/dev/null || true
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
