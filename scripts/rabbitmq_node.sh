#!/usr/bin/env bash
# A RabbitMQ node of our own on 127.0.0.1, with its files and its own epmd under DIR: the
# tests' throwaway broker and the local broker of scripts/run.sh. Usage:
#   rabbitmq_node.sh start DIR [--port N] [--keep] [--tls CERTS]
#       starts the node, waits until it accepts connections, writes DIR/url and DIR/port.
#       Free ports unless --port names the AMQP one. Without --keep DIR starts empty; with
#       --keep its data stays and a node that already runs there is left as it is. With --tls
#       it listens for TLS only, with CERTS/ca.pem, CERTS/server.pem and CERTS/server.key.
#   rabbitmq_node.sh stop DIR        stops it (and kills it when it does not stop)
#   rabbitmq_node.sh ctl DIR ARGS    runs rabbitmqctl against it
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
  export RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf" RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config" RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
  export RABBITMQ_PID_FILE="$dir/pid"
}

ctl() { node_env; "$RMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" "$@"; }

start() {
  local certs="" port="" keep=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --tls) certs=${2:?certificate directory}; shift 2 ;;
      --port) port=${2:?port}; shift 2 ;;
      --keep) keep=1; shift ;;
      *) echo "unknown option $1" >&2; exit 2 ;;
    esac
  done
  command -v "$RMQ_BIN/rabbitmq-server" >/dev/null || { echo "rabbitmq-server is not installed" >&2; exit 1; }
  if [ -n "$keep" ] && [ -f "$dir/env" ]; then
    node_env
    if "$RMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q await_startup -t 2 >/dev/null 2>&1; then
      echo "RabbitMQ already runs on 127.0.0.1:$RABBITMQ_NODE_PORT"
      return 0
    fi
    launch "amqp" "$RABBITMQ_NODE_PORT"
    return
  fi
  [ -f "$dir/node.pid" ] && stop_node >/dev/null 2>&1
  rm -rf "$dir"; mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  local dist epmd
  [ -n "$port" ] || port=$(free_port)
  dist=$(free_port); epmd=$(free_port)
  cat > "$dir/env" <<ENV
RABBITMQ_NODENAME=tarvex_node_$port@localhost
RABBITMQ_NODE_PORT=$port
RABBITMQ_DIST_PORT=$dist
ERL_EPMD_PORT=$epmd
ENV
  : > "$dir/rabbitmq.conf"; : > "$dir/rabbitmq-env.conf"
  echo '[].' > "$dir/enabled_plugins"
  echo '[].' > "$dir/advanced.config"
  # loopback_users keeps guest usable only from 127.0.0.1, which is all the tests need.
  local scheme=amqp
  if [ -n "$certs" ]; then
    scheme=amqps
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
  else
    printf 'loopback_users.guest = true\nlisteners.tcp.default = 127.0.0.1:%s\n' "$port" > "$dir/rabbitmq.conf"
  fi
  node_env
  launch "$scheme" "$port"
}

# Starts the node described by DIR/env and waits until it accepts connections.
launch() {
  local scheme=$1 port=$2
  mkdir -p "$dir/log"
  # Our own epmd on its own port, so stopping this node never touches anyone else's.
  # Nothing started here may keep the caller's output open, or CTest would wait for it.
  setsid /usr/bin/epmd -address 127.0.0.1 -port "$ERL_EPMD_PORT" < /dev/null > "$dir/log/epmd.log" 2>&1 &
  echo $! > "$dir/epmd.pid"
  (cd "$dir" && exec setsid "$RMQ_BIN/rabbitmq-server") < /dev/null > "$dir/log/startup.log" 2>&1 &
  for _ in $(seq 1 120); do
    if "$RMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q await_startup >/dev/null 2>&1; then
      "$RMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" -q eval 'os:getpid().' | tr -dc '0-9' > "$dir/node.pid"
      echo "$scheme://guest:guest@127.0.0.1:$port/" > "$dir/url"
      echo "$port" > "$dir/port"
      echo "RabbitMQ ($scheme) up on 127.0.0.1:$port"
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
  # The node stops in the background; wait for its VM, then make sure of it.
  local pid
  pid=$(cat "$dir/node.pid" 2>/dev/null)
  if [ -n "$pid" ]; then
    for _ in $(seq 1 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    kill -9 "$pid" 2>/dev/null
  fi
  pkill -9 -f -- "-home $dir/home" 2>/dev/null
  pid=$(cat "$dir/epmd.pid" 2>/dev/null)
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -f "$dir/url" "$dir/port" "$dir/node.pid" "$dir/epmd.pid"
  return 0
}

case "$cmd" in
  start) start "$@" ;;
  stop) stop_node; echo "RabbitMQ stopped" ;;
  ctl) ctl "$@" ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
