# Sourced by the benchmarks that talk to a simulated phone through the real
# adb: a scratch folder, an adb server of the bench's own, kestrel-devsim
# started and stopped, and the clean-up at exit.
#
# Before sourcing: `build` names the build folder (it holds kestrel-devsim).
# After it:
#   scratch                  a new folder, removed at exit
#   HOME                     $scratch/home (the adb server keeps its keys there)
#   ANDROID_ADB_SERVER_PORT  a free loopback port for this bench's adb server
#   real_adb                 the adb on PATH when this file was sourced (a
#                            bench may put a counting wrapper first on PATH)
#   start_phone [SWITCH...]  starts one more kestrel-devsim (its arguments, e.g.
#                            --set files.bulk=100k), waits up to 60 s for it
#                            and sets serial and devsim_pid
#   stop_phone               stops the adb server and every simulator started
# A bench that needs more at exit defines bench_cleanup; it runs first.

real_adb=$(command -v adb) || { echo "${0##*/}: adb is not installed" >&2; exit 1; }
scratch=$(mktemp -d)
export HOME=$scratch/home
mkdir -p "$HOME"
export ANDROID_ADB_SERVER_PORT=$(python3 -c '
import random, socket
# Below the ephemeral range, so no program bound to port 0 takes it meanwhile.
while True:
    p = random.randrange(20000, 32000)
    try:
        socket.socket().bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass')

devsim_pids=()
devsim_pid=
serial=

start_phone() {
  local n=${#devsim_pids[@]}
  local ready=$scratch/devsim-$n.ready err=$scratch/devsim-$n.err
  "$build/kestrel-devsim" "$@" >"$ready" 2>"$err" </dev/null &
  devsim_pid=$!
  devsim_pids+=("$devsim_pid")
  for _ in $(seq 1200); do
    grep -q '^ready ' "$ready" 2>/dev/null && break
    kill -0 "$devsim_pid" 2>/dev/null || { echo "${0##*/}: kestrel-devsim failed: $(cat "$err")" >&2; exit 1; }
    sleep 0.05
  done
  serial=$(sed -n 's/^ready //p' "$ready")
  [ -n "$serial" ] || { echo "${0##*/}: kestrel-devsim did not become ready" >&2; exit 1; }
}

stop_phone() {
  "$real_adb" kill-server >/dev/null 2>&1 || true
  local p
  for p in "${devsim_pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  devsim_pids=()
  devsim_pid=
}

bench_exit() {
  if declare -F bench_cleanup >/dev/null; then bench_cleanup || true; fi
  stop_phone
  # A device folder copied read-only stays removable.
  chmod -R u+w "$scratch" 2>/dev/null || true
  rm -rf "$scratch"
}
trap bench_exit EXIT
