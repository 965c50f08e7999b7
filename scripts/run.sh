#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it with the settings the repository
# ships (etc/tarvex.ini), in its data directory (data/, or TARVEX_DATA_DIR). Arguments go to
# the server; "-c FILE" uses another settings file.
# When the station link's broker URL (AMQP_SETTINGS R_LOGIN) points at this machine and
# nothing listens there, a local RabbitMQ is started on that port first. The server declares
# no exchange: on that local broker this script declares the command API's exchange
# (API_AMQP_SETTINGS R_EXCHANGE) when the API uses the same broker; on any other broker it
# must exist.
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

# KEY of [SECTION] in the settings file.
ini_get() {
  awk -F= -v sec="[$1]" -v key="$2" '/^\[/{s=$0} s==sec && $1==key{sub(/^[^=]*=/,""); print; exit}' "$INI"
}
# host:port of a broker URL (5672 when the URL names no port).
broker_of() {
  local hp
  hp=$(printf '%s' "$1" | sed -E 's#^amqps?://([^@/]*@)?([^/?]*).*#\2#')
  case "$hp" in *:*) echo "$hp" ;; *) echo "$hp:5672" ;; esac
}

# R_LOGIN of [AMQP_SETTINGS]: start a local broker when it names this machine and is down.
station_broker=$(broker_of "$(ini_get AMQP_SETTINGS R_LOGIN)")
host=${station_broker%:*}; port=${station_broker##*:}
case "$host" in
  127.0.0.1|localhost)
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      bash scripts/rabbitmq_node.sh start "$DATA/rabbitmq" --port "$port" --keep
    fi ;;
esac

# The command API's exchange, a durable topic exchange, on the local broker of this script
# (the amq.* exchanges exist on every broker).
api_exchange=$(ini_get API_AMQP_SETTINGS R_EXCHANGE)
api_vhost=$(ini_get API_AMQP_SETTINGS R_VHOST)
api_broker=$(broker_of "$(ini_get API_AMQP_SETTINGS R_LOGIN)")
case "$api_exchange" in
  ""|amq.*) ;;
  *)
    declared=""
    if [ "${api_broker%:*}" = "$host" ] && [ "${api_broker##*:}" = "$port" ] && [ -f "$DATA/rabbitmq/env" ]; then
      defs=$(mktemp)
      printf '{"exchanges":[{"name":"%s","vhost":"%s","type":"topic","durable":true,"auto_delete":false,"internal":false,"arguments":{}}]}\n' \
        "$api_exchange" "${api_vhost:-/}" > "$defs"
      bash scripts/rabbitmq_node.sh ctl "$DATA/rabbitmq" -q import_definitions "$defs" >/dev/null && declared=1
      rm -f "$defs"
    fi
    [ -n "$declared" ] || echo "Note: the command API's exchange \"$api_exchange\" (topic, durable) must exist on $api_broker" >&2 ;;
esac

case "$BUILD" in /*) BIN=$BUILD/tarvex ;; *) BIN=$ROOT/$BUILD/tarvex ;; esac
cd "$DATA"
exec "$BIN" "${args[@]}"
