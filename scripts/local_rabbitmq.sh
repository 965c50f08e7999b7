#!/usr/bin/env bash
# A local RabbitMQ node for running the server on one machine, listening on 127.0.0.1 only,
# with its files under DIR. Usage:
#   local_rabbitmq.sh start DIR PORT   starts it unless it already runs; waits until it accepts connections
#   local_rabbitmq.sh stop DIR         stops it
set -u
cmd=${1:?start|stop}
dir=${2:?directory}
RMQ_BIN=/usr/lib/rabbitmq/bin

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

node_env() {
  # shellcheck disable=SC1091
  . "$dir/env"
  export HOME="$dir/home" RABBITMQ_NODENAME RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT RABBITMQ_DIST_PORT ERL_EPMD_PORT ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log"
  export RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf" RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config" RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
  export RABBITMQ_PID_FILE="$dir/pid"
}

start() {
  local port=${1:?port}
  command -v "$RMQ_BIN/rabbitmq-server" >/dev/null || { echo "rabbitmq-server is not installed" >&2; exit 1; }
  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  if [ ! -f "$dir/env" ]; then
    cat > "$dir/env" <<ENV
RABBITMQ_NODENAME=tarvex_local_$port@localhost
RABBITMQ_NODE_PORT=$port
RABBITMQ_DIST_PORT=$(free_port)
ERL_EPMD_PORT=$(free_port)
ENV
    printf 'loopback_users.guest = true\nlisteners.tcp.default = 127.0.0.1:%s\n' "$port" > "$dir/rabbitmq.conf"
    : > "$dir/rabbitmq-env.conf"
    echo '[].' > "$dir/enabled_plugins"
    echo '[].' > "$dir/advanced.config"
  fi
  node_env
  if "$RMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q await_startup -t 2 >/dev/null 2>&1; then
    echo "RabbitMQ already runs on 127.0.0.1:$RABBITMQ_NODE_PORT"
    return 0
  fi
  setsid /usr/bin/epmd -address 127.0.0.1 -port "$ERL_EPMD_PORT" < /dev/null > "$dir/log/epmd.log" 2>&1 &
  (cd "$dir" && exec setsid "$RMQ_BIN/rabbitmq-server") < /dev/null > "$dir/log/startup.log" 2>&1 &
  for _ in $(seq 1 120); do
    if "$RMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q await_startup >/dev/null 2>&1; then
      echo "RabbitMQ up on 127.0.0.1:$RABBITMQ_NODE_PORT (files in $dir; stop: bash scripts/local_rabbitmq.sh stop $dir)"
      return 0
    fi
    sleep 1
  done
  echo "RabbitMQ did not start; its log:" >&2
  tail -n 50 "$dir/log/startup.log" >&2
  exit 1
}

stop() {
  [ -f "$dir/env" ] || return 0
  node_env
  timeout 60 "$RMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q stop >/dev/null 2>&1
  echo "RabbitMQ stopped"
}

case "$cmd" in
  start) shift 2; start "$@" ;;
  stop) stop ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
