#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the server need, when missing.
set -eu
PACKAGES=(
  build-essential cmake pkg-config git python3 python3-protobuf python3-websockets
  qtbase5-dev libqt5websockets5-dev
  libprotobuf-dev protobuf-compiler
  librabbitmq-dev rabbitmq-server
  libsqlite3-dev sqlite3 libhttp-parser-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl procps
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  # Debian starts the packaged broker on install; the tests run their own and the
  # run script starts one only when needed.
  $SUDO mkdir -p /usr/sbin
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  $SUDO rm -f /usr/sbin/policy-rc.d
fi
