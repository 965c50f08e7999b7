#!/usr/bin/env bash
# Installs the HTTP load generator wrk when it is missing (the HTTP benchmarks drive the
# server with it).
set -eu
if ! command -v wrk >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get install -y -q --no-install-recommends wrk
fi
