#!/usr/bin/env bash
# A private pcscd with vsmartcard's virtual reader driver, for tests.
#
#   pcscd-private.sh probe <workdir>
#       Prints the socket path clients must use (PCSCLITE_CSOCK_NAME) and
#       exits 0; exits 77 with the reason on stderr when no private pcscd can
#       run on this machine.
#   pcscd-private.sh run <workdir> <port>
#       Runs pcscd in the foreground (the process keeps the script's pid, so
#       the caller stops it with kill <pid>). <port> is the virtual reader's
#       first TCP port (slot n listens on <port>+n); port 0 starts pcscd
#       without any reader.
#   pcscd-private.sh start <workdir> <port>
#       The same in the background; the pid goes to <workdir>/pcscd.pid.
#   pcscd-private.sh stop <workdir>
#       Stops the background instance by the pid in <workdir>/pcscd.pid.
#
# Isolation: where the process may create a mount namespace (root, or an
# unprivileged user namespace), pcscd runs with <workdir>/run mounted over
# /run, so that its socket and pid file live in <workdir>/run/pcscd and a
# system pcscd is left alone; clients reach it through PCSCLITE_CSOCK_NAME.
# Otherwise the default socket /run/pcscd/pcscd.comm is used, and only when
# no other pcscd is running there.
set -euo pipefail

PCSCD=${PCSCD:-$(command -v pcscd || true)}
VPCD_DRIVER=${VPCD_DRIVER:-/usr/lib/pcsc/drivers/serial/libifdvpcd.so}
DEFAULT_SOCKET=/run/pcscd/pcscd.comm

cannot_run() {
  echo "pcscd-private: $*" >&2
  exit 77
}

# Which way of isolation works here: "ns" (unshare -m), "userns"
# (unshare -r -m) or "default" (the system socket path).
choose_mode() {
  local work=$1
  mkdir -p "$work/run"
  if unshare -m sh -c 'mount --bind "$1" /run' sh "$work/run" 2>/dev/null; then
    echo ns
  elif unshare -r -m sh -c 'mount --bind "$1" /run' sh "$work/run" 2>/dev/null; then
    echo userns
  else
    echo default
  fi
}

default_socket_free() {
  # A socket someone answers on means another pcscd is running.
  if [ -S "$DEFAULT_SOCKET" ] &&
     python3 - "$DEFAULT_SOCKET" <<'EOF' 2>/dev/null
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(1)
s.connect(sys.argv[1])
EOF
  then
    return 1
  fi
  [ -w /run ] || [ -w /run/pcscd ]
}

check_tools() {
  [ -n "$PCSCD" ] && [ -x "$PCSCD" ] || cannot_run "pcscd is not installed"
  [ -f "$VPCD_DRIVER" ] || cannot_run "the virtual reader driver $VPCD_DRIVER is missing"
}

socket_for_mode() {
  local work=$1 mode=$2
  if [ "$mode" = default ]; then echo "$DEFAULT_SOCKET"; else echo "$work/run/pcscd/pcscd.comm"; fi
}

cmd_probe() {
  local work=$1
  check_tools
  local mode
  mode=$(choose_mode "$work")
  if [ "$mode" = default ] && ! default_socket_free; then
    cannot_run "no mount namespace available and the default pcscd socket is taken or not writable"
  fi
  echo "$mode" > "$work/mode"
  socket_for_mode "$work" "$mode" | tee "$work/socket"
}

write_config() {
  local work=$1 port=$2
  rm -rf "$work/conf"
  mkdir -p "$work/conf"
  if [ "$port" != 0 ]; then
    local hex
    hex=$(printf '0x%X' "$port")
    cat > "$work/conf/vpcd" <<EOF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:$hex
LIBPATH      $VPCD_DRIVER
CHANNELID    $hex
EOF
  fi
}

cmd_run() {
  local work=$1 port=$2
  check_tools
  [ -f "$work/mode" ] || cmd_probe "$work" > /dev/null
  local mode
  mode=$(cat "$work/mode")
  write_config "$work" "$port"
  mkdir -p "$work/run"
  rm -rf "$work/run/pcscd"
  case "$mode" in
    ns)
      exec unshare -m sh -c 'mount --bind "$1" /run && exec "$2" -f -c "$3"' \
        sh "$work/run" "$PCSCD" "$work/conf" ;;
    userns)
      exec unshare -r -m sh -c 'mount --bind "$1" /run && exec "$2" -f -c "$3"' \
        sh "$work/run" "$PCSCD" "$work/conf" ;;
    default)
      default_socket_free || cannot_run "the default pcscd socket is taken"
      exec "$PCSCD" -f -c "$work/conf" ;;
  esac
}

cmd_start() {
  local work=$1 port=$2
  "$0" run "$work" "$port" > "$work/pcscd.log" 2>&1 &
  echo $! > "$work/pcscd.pid"
  local sock
  sock=$(cat "$work/socket" 2>/dev/null || true)
  for _ in $(seq 1 100); do
    if [ -n "$sock" ] && [ -S "$sock" ]; then
      echo "pcscd pid $(cat "$work/pcscd.pid"), socket $sock"
      return 0
    fi
    if ! kill -0 "$(cat "$work/pcscd.pid")" 2>/dev/null; then
      cat "$work/pcscd.log" >&2
      return 1
    fi
    sleep 0.1
    sock=$(cat "$work/socket" 2>/dev/null || true)
  done
  echo "pcscd-private: pcscd did not open its socket" >&2
  cmd_stop "$work"
  return 1
}

cmd_stop() {
  local work=$1
  [ -f "$work/pcscd.pid" ] || return 0
  local pid
  pid=$(cat "$work/pcscd.pid")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$work/pcscd.pid"
}

[ $# -ge 2 ] || { sed -n '2,17p' "$0"; exit 2; }
cmd=$1
work=$(mkdir -p "$2" && cd "$2" && pwd)
case "$cmd" in
  probe) cmd_probe "$work" ;;
  run) cmd_run "$work" "${3:?port}" ;;
  start) cmd_start "$work" "${3:?port}" ;;
  stop) cmd_stop "$work" ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
