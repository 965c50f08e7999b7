#!/usr/bin/env bash
# A throwaway RabbitMQ node for the tests, on 127.0.0.1 with free ports and its own
# directories under DIR. Usage:
#   rabbitmq.sh start DIR      starts the node, waits until it accepts connections, writes DIR/url
#   rabbitmq.sh stop DIR       stops it (and kills it when it does not stop)
#   rabbitmq.sh ctl DIR ARGS   runs rabbitmqctl against it
set -u
cmd=${1:?start|stop|ctl}
dir=${2:?directory}
shift 2
RMQ_BIN=/usr/lib/rabbitmq/bin

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

node_env() {
  # shellcheck disable=SC1091
  . "$dir/env"
  export HOME="$dir/home" RABBITMQ_NODENAME RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT RABBITMQ_DIST_PORT ERL_EPMD_PORT ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log"
  export RABBITMQ_CONFIG_FILE="$dir/rabbitmq" RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config" RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
  export RABBITMQ_PID_FILE="$dir/pid" RABBITMQ_ALLOW_INPUT=false
}

ctl() { node_env; "$RMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" "$@"; }

start() {
  command -v "$RMQ_BIN/rabbitmq-server" >/dev/null || { echo "rabbitmq-server is not installed" >&2; exit 1; }
  [ -f "$dir/env" ] && stop_node >/dev/null 2>&1
  rm -rf "$dir"; mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  local port dist epmd
  port=$(free_port); dist=$(free_port); epmd=$(free_port)
  cat > "$dir/env" <<ENV
RABBITMQ_NODENAME=tarvex_test_$port@localhost
RABBITMQ_NODE_PORT=$port
RABBITMQ_DIST_PORT=$dist
ERL_EPMD_PORT=$epmd
ENV
  : > "$dir/rabbitmq.conf"; : > "$dir/rabbitmq-env.conf"
  echo '[].' > "$dir/enabled_plugins"
  echo '[].' > "$dir/advanced.config"
  # loopback_users keeps guest usable only from 127.0.0.1, which is all the tests need.
  printf 'loopback_users.guest = true\nlisteners.tcp.default = 127.0.0.1:%s\n' "$port" > "$dir/rabbitmq.conf"
  node_env
  (cd "$dir" && setsid "$RMQ_BIN/rabbitmq-server" > "$dir/log/startup.log" 2>&1 &)
  for _ in $(seq 1 120); do
    if "$RMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q await_startup >/dev/null 2>&1; then
      echo "amqp://guest:guest@127.0.0.1:$port/" > "$dir/url"
      echo "RabbitMQ up on 127.0.0.1:$port"
      return 0
    fi
    sleep 1
  done
  echo "RabbitMQ did not start; its log:" >&2
  tail -n 50 "$dir/log/startup.log" >&2
  stop_node
  exit 1
}

stop_node() {
  [ -f "$dir/env" ] || return 0
  node_env
  timeout 60 "$RMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q stop >/dev/null 2>&1
  # Whatever is left of this node (the VM and its epmd) goes too.
  pkill -f "tarvex_test_${RABBITMQ_NODE_PORT}@" 2>/dev/null
  pkill -f "epmd.*-port $ERL_EPMD_PORT" 2>/dev/null
  pkill -f "$dir/" 2>/dev/null
  rm -f "$dir/url"
  return 0
}

case "$cmd" in
  start) start ;;
  stop) stop_node; echo "RabbitMQ stopped" ;;
  ctl) ctl "$@" ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
