#!/usr/bin/env bash
# A throwaway RabbitMQ node with only a TLS listener, for the amqps tests. Its certificates
# are made by the test (CERTS holds ca.pem, server.pem, server.key). Usage:
#   tls_rabbitmq.sh start DIR CERTS   starts the node, waits for it, writes DIR/port
#   tls_rabbitmq.sh stop DIR          stops it; only the processes this script started
set -u
cmd=${1:?start|stop}
dir=${2:?directory}
RMQ_BIN=/usr/lib/rabbitmq/bin

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

node_env() {
  # shellcheck disable=SC1091
  . "$dir/env"
  export HOME="$dir/home" RABBITMQ_NODENAME RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_DIST_PORT ERL_EPMD_PORT ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_MNESIA_BASE="$dir/mnesia" RABBITMQ_LOG_BASE="$dir/log"
  export RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf" RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config" RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
  export RABBITMQ_PID_FILE="$dir/pid"
}

start() {
  local certs=${1:?certificate directory}
  rm -rf "$dir"; mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  local port dist epmd
  port=$(free_port); dist=$(free_port); epmd=$(free_port)
  cat > "$dir/env" <<ENV
RABBITMQ_NODENAME=tarvex_tls_$port@localhost
RABBITMQ_DIST_PORT=$dist
ERL_EPMD_PORT=$epmd
ENV
  : > "$dir/rabbitmq-env.conf"
  echo '[].' > "$dir/enabled_plugins"
  echo '[].' > "$dir/advanced.config"
  cat > "$dir/rabbitmq.conf" <<CONF
loopback_users.guest = true
listeners.tcp = none
listeners.ssl.default = 127.0.0.1:$port
ssl_options.cacertfile = $certs/ca.pem
ssl_options.certfile = $certs/server.pem
ssl_options.keyfile = $certs/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
CONF
  node_env
  (setsid /usr/bin/epmd -address 127.0.0.1 -port "$epmd" < /dev/null > "$dir/log/epmd.log" 2>&1 & echo $! > "$dir/epmd.pid")
  (cd "$dir" && setsid "$RMQ_BIN/rabbitmq-server" < /dev/null > "$dir/log/startup.log" 2>&1 &)
  for _ in $(seq 1 120); do
    if "$RMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q await_startup >/dev/null 2>&1; then
      "$RMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q eval 'os:getpid().' | tr -dc '0-9' > "$dir/node.pid"
      echo "$port" > "$dir/port"
      echo "TLS RabbitMQ up on 127.0.0.1:$port"
      return 0
    fi
    sleep 1
  done
  echo "TLS RabbitMQ did not start; its log:" >&2
  tail -n 50 "$dir/log/startup.log" >&2
  stop_node
  exit 1
}

stop_node() {
  [ -f "$dir/env" ] || return 0
  node_env
  timeout 60 "$RMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q stop >/dev/null 2>&1
  local pid
  pid=$(cat "$dir/node.pid" 2>/dev/null)
  if [ -n "$pid" ]; then
    for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    kill -9 "$pid" 2>/dev/null
  fi
  pid=$(cat "$dir/epmd.pid" 2>/dev/null)
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -f "$dir/port" "$dir/node.pid" "$dir/epmd.pid"
  return 0
}

case "$cmd" in
  start) shift 2; start "$@" ;;
  stop) stop_node; echo "TLS RabbitMQ stopped" ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
