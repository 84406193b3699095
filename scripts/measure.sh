#!/usr/bin/env bash
# Measures the desktop program against a minimal Qt Widgets window (bench/startup) on this
# machine and prints a table: time from launch to the main window shown, memory with the window
# up, and CPU while the program only waits (idle with the sample workspace, and the wait of a
# delayed one-shot run "/S=30"). Under Xvfb, and under Qt's offscreen platform where there is no
# window to watch. Not a test; run by hand:
#
#   scripts/measure.sh [RUNS]        # RUNS start-ups of each program (default 15)
#
# Environment: MEASURE_BUILD (build folder, default build-measure, built here when needed),
# MEASURE_DISPLAY (X display number for Xvfb, default 93), MEASURE_IDLE_SECONDS (default 60).
# Needs Xvfb, xdotool, xev, sqlite3 and GNU time (Debian: xvfb xdotool x11-utils sqlite3 time);
# uses hyperfine for the whole-command timings when it is installed. Every process it starts is
# ended by its pid.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-15}
build=${MEASURE_BUILD:-$root/build-measure}
display=:${MEASURE_DISPLAY:-93}
idle_seconds=${MEASURE_IDLE_SECONDS:-60}
oneshot_delay=30   # quorvel /S=30: waits 30 s, runs once, ends
oneshot_window=25  # seconds of that wait that are measured
settle_seconds=5   # after the window is up, before memory and CPU are read

for tool in Xvfb xdotool xev stdbuf sqlite3 /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "measure.sh: $tool is missing (Debian: apt-get install xvfb xdotool x11-utils sqlite3 time)" >&2
    exit 1
  fi
done
if ! [[ $runs =~ ^[0-9]+$ ]] || [ "$runs" -lt 3 ]; then
  echo "measure.sh: RUNS must be a whole number of 3 or more" >&2
  exit 1
fi
if ! [[ $idle_seconds =~ ^[0-9]+$ ]] || [ "$idle_seconds" -lt "$oneshot_window" ]; then
  echo "measure.sh: MEASURE_IDLE_SECONDS must be $oneshot_window or more" >&2
  exit 1
fi

# --- Build -----------------------------------------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j8 --target quorvel quorvel-replica minimal_window >/dev/null
quorvel=$build/quorvel
minimal=$build/minimal_window

# --- Processes started here, ended by pid on every way out ---------------------------------
work=$(mktemp -d)
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Takes a process that has ended off the list; stop ends one first.
forget() {
  local pid=$1 kept=() p
  for p in "${started[@]}"; do
    [ "$p" = "$pid" ] || kept+=("$p")
  done
  started=("${kept[@]}")
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget "$1"
}

# --- Helpers ---------------------------------------------------------------------------------
now() { echo "$EPOCHREALTIME"; }
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'; }

# Numbers on standard input, one a line: "median p25 p75 min max count".
stats() {
  sort -g | awk '
    { v[NR] = $1 }
    function q(p,   h, l) { h = (NR - 1) * p + 1; l = int(h); return v[l] + (h - l) * (v[l + 1] - v[l]) }
    END {
      if (NR == 0) { print "- - - - - 0"; exit }
      v[NR + 1] = v[NR]
      printf "%.1f %.1f %.1f %.1f %.1f %d\n", q(0.5), q(0.25), q(0.75), v[1], v[NR], NR
    }'
}

# Waits until a visible window whose name matches the pattern exists; fails when the process
# ends first or after 30 s.
wait_mapped() {
  local pattern=$1 pid=$2 deadline=$((SECONDS + 30))
  until xdotool search --onlyvisible --name "$pattern" >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      echo "measure.sh: no window matching '$pattern' from pid $pid" >&2
      return 1
    fi
  done
}

# CPU time of a process, all its threads, in clock ticks: utime + stime of /proc/PID/stat (the
# fields after the command name, which is in parentheses).
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# Context switches of its main thread, the one that runs the user interface: each one is a
# wake-up or a preemption. (Helper threads come and go, so their counts can't be taken twice.)
switches() { awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }' "/proc/$1/task/$1/status"; }
status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
hz=$(getconf CLK_TCK)

# --- Workspaces --------------------------------------------------------------------------------
# The sample workspace, made by scripts/make-workspace.sh with the replica tool of this build: the
# maker finds the tool beside itself, so it runs from a copy with the tool linked in.
mkdir -p "$work/kit/scripts" "$work/kit/build"
cp "$root/scripts/make-workspace.sh" "$work/kit/scripts/"
ln -s "$build/quorvel-replica" "$work/kit/build/quorvel-replica"
make_sample() {
  bash "$work/kit/scripts/make-workspace.sh" "$1" >/dev/null
  # Idle means no scheduled run inside the measured minute: a ten-minute interval.
  if [ "${2:-}" = idle ]; then
    sed -i 's/^IntervalTime=1\r$/IntervalTime=10\r/' "$1/Quorvel.ini"
  fi
}
make_sample "$work/idle" idle
make_sample "$work/idle-offscreen" idle
make_sample "$work/oneshot"
make_sample "$work/oneshot-rss"
# A workspace without pairs: "/S" there is start-up, one empty run and the end of the process.
mkdir -p "$work/empty"
printf '%s\r\n' 'IntervalTime=1' 'StartUpTime=0' >"$work/empty/Quorvel.ini"

# --- Xvfb --------------------------------------------------------------------------------------
if [ -e "/tmp/.X${display#:}-lock" ]; then
  echo "measure.sh: display $display is taken; set MEASURE_DISPLAY to a free number" >&2
  exit 1
fi
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
started+=($!)
export DISPLAY=$display
until xdotool getmouselocation >/dev/null 2>&1; do
  kill -0 "${started[0]}" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

# --- 1. Launch to window shown, Xvfb ------------------------------------------------------------
# Both programs the same way: launch, and take the time at which the X server tells that a window
# was mapped (MapNotify on the root window, from one xev that runs throughout, each event line
# stamped as it arrives). Without a window manager a top-level window is viewable from then on.
# Polling instead (xdotool search in a loop) would cost a process and an X connection per look,
# 10 to 40 ms each on a virtual machine, and would load the X server during the start-up. The
# minimal window also says when it was first painted, counted from the same launch time. Run 0
# warms the caches and is not counted.
mkfifo "$work/xev.fifo"
stdbuf -oL xev -root -event substructure >"$work/xev.fifo" 2>/dev/null &
started+=($!)
while IFS= read -r line; do
  case $line in MapNotify*) echo "$EPOCHREALTIME" ;; esac
done <"$work/xev.fifo" >"$work/maps" &
started+=($!)
maps_seen() { wc -l <"$work/maps"; }
# xev listens some time after it starts: show the minimal window until its map is seen.
for ((tries = 0; tries < 50; ++tries)); do
  "$minimal" >/dev/null 2>&1
  [ "$(maps_seen)" -gt 0 ] && break
done
if [ "$(maps_seen)" -eq 0 ]; then
  echo "measure.sh: xev reports no window maps" >&2
  exit 1
fi
# Waits for a map after the given count and prints its time; fails after 30 s.
next_map_time() {
  local before=$1 tries
  for ((tries = 0; tries < 15000; ++tries)); do
    if [ "$(maps_seen)" -gt "$before" ]; then
      sed -n "$((before + 1))p" "$work/maps"
      return 0
    fi
    sleep 0.002
  done
  echo "measure.sh: no window was mapped within 30 s" >&2
  return 1
}

: >"$work/quorvel.ms"
: >"$work/minimal.ms"
: >"$work/minimal-paint.ms"
out=$work/minimal.out
for ((i = 0; i <= runs; ++i)); do
  before=$(maps_seen)
  launched=$(now)
  (cd "$work/idle" && exec "$quorvel" >/dev/null 2>&1) &
  child=$!
  started+=("$child")
  mapped=$(next_map_time "$before")
  stop "$child"
  if [ $i -gt 0 ]; then ms_between "$launched" "$mapped" >>"$work/quorvel.ms"; fi

  # The minimal window quits at its first paint.
  before=$(maps_seen)
  launched=$(now)
  BENCH_LAUNCH_REALTIME=$launched "$minimal" >"$out" 2>/dev/null
  mapped=$(next_map_time "$before")
  if [ $i -gt 0 ]; then
    ms_between "$launched" "$mapped" >>"$work/minimal.ms"
    sed -n 's/.*first_paint_since_launch_ms=\([0-9.]*\).*/\1/p' "$out" >>"$work/minimal-paint.ms"
  fi
done

# --- Whole commands: launch to exit ---------------------------------------------------------------
# minimal_window quits at its first paint; "quorvel /S" in the workspace without pairs starts,
# waits for the scheduler's first tick (1 s), runs once over nothing and ends.
whole_command() {  # label platform folder command...
  local label=$1 platform=$2 folder=$3 i
  shift 3
  local file=$work/whole-$label.ms
  (
    cd "$folder"
    if command -v hyperfine >/dev/null && command -v jq >/dev/null; then
      env "QT_QPA_PLATFORM=$platform" hyperfine -N --warmup 1 --runs "$runs" \
        --export-json "$work/hf.json" "$*" >/dev/null 2>&1
      jq -r '.results[0].times[] * 1000' "$work/hf.json" >"$file"
    else
      env "QT_QPA_PLATFORM=$platform" "$@" >/dev/null 2>&1
      : >"$file"
      for ((i = 0; i < runs; ++i)); do
        launched=$(now)
        env "QT_QPA_PLATFORM=$platform" "$@" >/dev/null 2>&1
        ms_between "$launched" "$(now)" >>"$file"
      done
    fi
  )
}
whole_command minimal-xcb xcb "$work/empty" "$minimal"
whole_command minimal-offscreen offscreen "$work/empty" "$minimal"
whole_command quorvel-S-xcb xcb "$work/empty" "$quorvel" /S
whole_command quorvel-S-offscreen offscreen "$work/empty" "$quorvel" /S
timer=$(command -v hyperfine >/dev/null && command -v jq >/dev/null && echo hyperfine || echo "a shell loop")

# Peak RSS of whole commands, from GNU time.
peak_rss_kb() {  # platform folder command...
  local platform=$1 folder=$2
  shift 2
  (
    cd "$folder"
    env "QT_QPA_PLATFORM=$platform" /usr/bin/time -f %M -o "$work/time.out" "$@" >/dev/null 2>&1
    tail -n 1 "$work/time.out"
  )
}
rss_minimal_offscreen=$(peak_rss_kb offscreen "$work/empty" "$minimal")
rss_minimal_xcb=$(peak_rss_kb xcb "$work/empty" "$minimal")
rss_quorvel_S_offscreen=$(peak_rss_kb offscreen "$work/oneshot-rss" "$quorvel" /S)

# --- 2 and 3. Memory with the window up, CPU while waiting ----------------------------------------
# At the same time (they hardly compete: each of them mostly sleeps): quorvel idle with the sample
# workspace under Xvfb and under offscreen, the minimal window kept open, and the wait of
# "quorvel /S=30" offscreen.
declare -A pid rss hwm ticks0 ticks1 sw0 sw1 began ended
(cd "$work/idle" && exec "$quorvel" >/dev/null 2>&1) &
pid[idle]=$!
(cd "$work/idle-offscreen" && QT_QPA_PLATFORM=offscreen exec "$quorvel" >/dev/null 2>&1) &
pid[idle_off]=$!
"$minimal" --stay >/dev/null 2>&1 &
pid[min]=$!
started+=("${pid[idle]}" "${pid[idle_off]}" "${pid[min]}")
# The one-shot run under a watcher that notes when and how it ended.
(
  cd "$work/oneshot"
  QT_QPA_PLATFORM=offscreen "$quorvel" "/S=$oneshot_delay" >"$work/oneshot.out" 2>&1 &
  echo $! >"$work/oneshot.pid"
  set +e
  wait $!
  echo "$? $EPOCHREALTIME" >"$work/oneshot.end"
) &
pid_watcher=$!
started+=("$pid_watcher")
oneshot_t0=$(now)
until [ -s "$work/oneshot.pid" ]; do sleep 0.01; done
pid[oneshot]=$(cat "$work/oneshot.pid")
started+=("${pid[oneshot]}")
wait_mapped '^Quorvel ' "${pid[idle]}"
wait_mapped '^Minimal Window$' "${pid[min]}"
sleep "$settle_seconds"

# The start and the end of a measured stretch of one process.
sample_start() {
  ticks0[$1]=$(cpu_ticks "${pid[$1]}")
  sw0[$1]=$(switches "${pid[$1]}")
  began[$1]=$(now)
}
sample_end() {
  ticks1[$1]=$(cpu_ticks "${pid[$1]}")
  sw1[$1]=$(switches "${pid[$1]}")
  ended[$1]=$(now)
}
for p in idle idle_off min oneshot; do
  rss[$p]=$(status_kb "${pid[$p]}" VmRSS)
  hwm[$p]=$(status_kb "${pid[$p]}" VmHWM)
  sample_start "$p"
done
sleep "$oneshot_window"
sample_end oneshot
sleep $((idle_seconds - oneshot_window))
for p in idle idle_off min; do
  sample_end "$p"
  stop "${pid[$p]}"
done

# The one-shot run ends by itself about oneshot_delay + 1 s after its start.
until [ -s "$work/oneshot.end" ] || ! kill -0 "$pid_watcher" 2>/dev/null ||
  [ "$(ms_between "$oneshot_t0" "$(now)" | cut -d. -f1)" -gt $(((oneshot_delay + 20) * 1000)) ]; do
  sleep 0.2
done
if [ -s "$work/oneshot.end" ]; then
  read -r status end_time <"$work/oneshot.end"
  oneshot_exit="exit status $status, $(ms_between "$oneshot_t0" "$end_time") ms after launch"
  forget "${pid[oneshot]}"
else
  oneshot_exit="still running after $((oneshot_delay + 20)) s; ended"
  stop "${pid[oneshot]}"
fi
stop "$pid_watcher"
oneshot_lines=$(grep -c 'MDB' "$work/oneshot/LogFile.txt" 2>/dev/null || true)

# Percent of one core, and wake-ups per second, over a stretch.
cpu_percent() {  # ticks0 ticks1 t0 t1
  awk -v a="$1" -v b="$2" -v t0="$3" -v t1="$4" -v hz="$hz" \
    'BEGIN { printf "%.2f", (b - a) / hz / (t1 - t0) * 100 }'
}
per_second() { awk -v a="$1" -v b="$2" -v t0="$3" -v t1="$4" 'BEGIN { printf "%.0f", (b - a) / (t1 - t0) }'; }
cpu_seconds() { awk -v a="$1" -v b="$2" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }'; }

# --- Table -------------------------------------------------------------------------------------------
cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
qt_version=$(dpkg-query -W -f '${Version}' libqt6core6 2>/dev/null ||
  dpkg-query -W -f '${Version}' libqt6core6t64 2>/dev/null || echo unknown)
echo
echo "Machine: $(nproc) CPUs, $cpu_model; kernel $(uname -r); Qt $qt_version"
echo "Build: $build ($(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt"))"
echo "Display: Xvfb $display 1280x1024x24, no window manager; offscreen = QT_QPA_PLATFORM=offscreen"
echo
echo "1. Start-up, milliseconds ($runs runs each after one warm-up)"
printf '%-58s %8s %17s %17s\n' "measure" "median" "p25-p75" "min-max"
row() {  # label file
  read -r med p25 p75 lo hi _ < <(stats <"$2")
  printf '%-58s %8s %17s %17s\n' "$1" "$med" "$p25-$p75" "$lo-$hi"
}
row "quorvel, launch to window mapped (Xvfb, MapNotify)" "$work/quorvel.ms"
row "minimal_window, launch to window mapped (Xvfb, MapNotify)" "$work/minimal.ms"
row "minimal_window, launch to first paint (self-reported)" "$work/minimal-paint.ms"
row "minimal_window, whole command to exit at first paint, Xvfb" "$work/whole-minimal-xcb.ms"
row "minimal_window, same, offscreen" "$work/whole-minimal-offscreen.ms"
row "quorvel /S, no pairs, whole command (incl. 1 s tick), Xvfb" "$work/whole-quorvel-S-xcb.ms"
row "quorvel /S, no pairs, same, offscreen" "$work/whole-quorvel-S-offscreen.ms"
echo "   (whole commands timed by $timer; quorvel's first scheduler tick, which starts the"
echo "   /S run, comes 1000 ms after its window is shown)"
echo
echo "2. Memory, MiB"
printf '%-58s %8s %8s\n' "process" "VmRSS" "VmHWM"
printf '%-58s %8s %8s\n' "quorvel idle, sample workspace, Xvfb, window up ${settle_seconds} s" \
  "$(mib "${rss[idle]}")" "$(mib "${hwm[idle]}")"
printf '%-58s %8s %8s\n' "quorvel idle, sample workspace, offscreen" \
  "$(mib "${rss[idle_off]}")" "$(mib "${hwm[idle_off]}")"
printf '%-58s %8s %8s\n' "minimal_window --stay, Xvfb, window up ${settle_seconds} s" \
  "$(mib "${rss[min]}")" "$(mib "${hwm[min]}")"
printf '%-58s %8s %8s\n' "quorvel /S=$oneshot_delay offscreen, waiting" \
  "$(mib "${rss[oneshot]}")" "$(mib "${hwm[oneshot]}")"
printf '%-58s %8s %8s\n' "peak RSS (GNU time): quorvel /S, sample workspace, offscreen" "-" \
  "$(mib "$rss_quorvel_S_offscreen")"
printf '%-58s %8s %8s\n' "peak RSS (GNU time): minimal_window, Xvfb" "-" "$(mib "$rss_minimal_xcb")"
printf '%-58s %8s %8s\n' "peak RSS (GNU time): minimal_window, offscreen" "-" \
  "$(mib "$rss_minimal_offscreen")"
echo
echo "3. CPU while waiting (utime+stime of all threads, /proc/PID/stat)"
printf '%-58s %8s %9s %10s\n' "process, stretch" "CPU s" "% of core" "wakeups/s"
cpu_row() {  # label name
  local p=$2
  printf '%-58s %8s %9s %10s\n' "$1" "$(cpu_seconds "${ticks0[$p]}" "${ticks1[$p]}")" \
    "$(cpu_percent "${ticks0[$p]}" "${ticks1[$p]}" "${began[$p]}" "${ended[$p]}")" \
    "$(per_second "${sw0[$p]}" "${sw1[$p]}" "${began[$p]}" "${ended[$p]}")"
}
cpu_row "quorvel idle, sample workspace, Xvfb, ${idle_seconds} s" idle
cpu_row "quorvel idle, sample workspace, offscreen, ${idle_seconds} s" idle_off
cpu_row "minimal_window --stay, Xvfb, ${idle_seconds} s" min
cpu_row "quorvel /S=$oneshot_delay offscreen, ${oneshot_window} s of the wait" oneshot
echo "   quorvel /S=$oneshot_delay: $oneshot_exit; LogFile.txt: $oneshot_lines lines naming a replica"
echo "   (wakeups/s: context switches of the main thread per second)"
