#!/bin/sh
# Installs what building and testing need on Debian 12 (run as root, or with sudo).
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  ca-certificates cmake ninja-build g++ make googletest \
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libbenchmark-dev \
  python3 openssl procps util-linux \
  g++-mingw-w64-x86-64-posix wine64 libgnutls30
