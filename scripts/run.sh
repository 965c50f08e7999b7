#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it with the settings the repository
# ships (etc/tarvex.ini), in its data directory (data/, or TARVEX_DATA_DIR). Arguments go to
# the server; "-c FILE" uses another settings file.
# When the station link's broker URL (AMQP_SETTINGS R_LOGIN) points at this machine and
# nothing listens there, a local RabbitMQ is started on that port first.
set -eu
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target tarvex

DATA=${TARVEX_DATA_DIR:-$ROOT/data}
mkdir -p "$DATA/logs"

# The settings file: -c FILE among the arguments, else the shipped one.
INI=$ROOT/etc/tarvex.ini
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "${args[$i]}" = "-c" ] && [ $((i + 1)) -lt ${#args[@]} ]; then
    INI=$(cd "$(dirname "${args[$((i + 1))]}")" && pwd)/$(basename "${args[$((i + 1))]}")
    args[$((i + 1))]=$INI
  fi
done
[ "$INI" = "$ROOT/etc/tarvex.ini" ] && args=(-c "$INI" "${args[@]}")

# R_LOGIN of [AMQP_SETTINGS]: start a local broker when it names this machine and is down.
url=$(awk -F= '/^\[/{s=$0} s=="[AMQP_SETTINGS]" && $1=="R_LOGIN"{sub(/^[^=]*=/,""); print; exit}' "$INI")
hostport=$(printf '%s' "$url" | sed -E 's#^amqps?://([^@/]*@)?([^/?]*).*#\2#')
host=${hostport%:*}; port=${hostport##*:}
[ "$host" = "$hostport" ] && port=5672
case "$host" in
  127.0.0.1|localhost)
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      bash scripts/rabbitmq_node.sh start "$DATA/rabbitmq" --port "$port" --keep
    fi ;;
esac

case "$BUILD" in /*) BIN=$BUILD/tarvex ;; *) BIN=$ROOT/$BUILD/tarvex ;; esac
cd "$DATA"
exec "$BIN" "${args[@]}"
