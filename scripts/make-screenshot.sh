#!/usr/bin/env bash
# Makes docs/screenshot.png again: the main window after a run, and beside it the settings
# dialog over it, of the program in build/ in a demo folder of its own
# (${TMPDIR:-/tmp}/quorvel-demo, made afresh by scripts/make-workspace.sh), under Xvfb, with
# the date as the C locale writes it. Needs Xvfb, xdotool, xwd and netpbm (Debian: xvfb xdotool
# x11-apps netpbm) and a build (scripts/build.sh). Every process it starts is ended by its pid.
#
#   scripts/make-screenshot.sh [OUTPUT]      # default docs/screenshot.png
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
output=${1:-$root/docs/screenshot.png}
for tool in Xvfb xdotool xwd xwdtopnm pnmcut pnmcat pnmpaste pnmfile pnmtopng ppmmake ppmhist; do
  command -v "$tool" >/dev/null || {
    echo "make-screenshot.sh: $tool is missing (Debian: apt-get install xvfb xdotool x11-apps netpbm)" >&2
    exit 1
  }
done
[ -x "$root/build/quorvel" ] || { echo "make-screenshot.sh: build first (scripts/build.sh)" >&2; exit 1; }

demo=${TMPDIR:-/tmp}/quorvel-demo
rm -rf "$demo"
"$root/scripts/make-workspace.sh" "$demo"
work=$(mktemp -d)
xvfb=
quorvel=
cleanup() {
  if [ -n "$quorvel" ]; then
    kill "$quorvel" 2>/dev/null || true
    wait "$quorvel" 2>/dev/null || true
  fi
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=:${SCREENSHOT_DISPLAY:-94}
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

(cd "$demo" && LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_QPA_PLATFORM=xcb exec "$root/build/quorvel") &
quorvel=$!
window=$(xdotool search --sync --onlyvisible --pid "$quorvel" | head -1)
sleep 1

# The window's place on the screen; a picture of the main window as the screen shows it, and one
# of a dialog's own contents (a dialog may use a visual the screen's picture cannot show).
geometry() { xdotool getwindowgeometry --shell "$1"; }
shot_screen() {  # file window
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(geometry "$2")"
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmcut -left "$X" -top "$Y" -width "$WIDTH" \
    -height "$HEIGHT" >"$1"
}
shot_window() {  # file window
  xwd -id "$2" -silent | xwdtopnm 2>/dev/null >"$1"
}
click() {  # window x y
  xdotool mousemove --window "$1" "$2" "$3"
  sleep 0.3
  xdotool click 1
}

# Whether the blinking banner "同期を自動実行中!!" is lit in a picture of the main window: its
# blue letters are there.
banner_lit() {
  pnmcut -left 100 -top 38 -width 150 -height 24 "$1" | ppmhist -noheader 2>/dev/null |
    awk '$3 < 100 && $4 > 150 { found = 1 } END { exit !found }'
}

# "強制実行" runs the sync list once; its lines fill the status area.
click "$window" 355 30
sleep 3
for _ in $(seq 20); do
  shot_screen "$work/main.pnm" "$window"
  banner_lit "$work/main.pnm" && break
  sleep 0.2
done

# "設定" opens the settings dialog over the main window.
click "$window" 60 9
dialog=$(xdotool search --sync --onlyvisible --name "設定画面" | head -1)
sleep 2
shot_screen "$work/under.pnm" "$window"
shot_window "$work/dialog.pnm" "$dialog"
eval "$(geometry "$window" | sed 's/^/MAIN_/')"
eval "$(geometry "$dialog" | sed 's/^/DIALOG_/')"
pnmpaste "$work/dialog.pnm" $((DIALOG_X - MAIN_X)) $((DIALOG_Y - MAIN_Y)) "$work/under.pnm" \
  >"$work/settings.pnm"
click "$dialog" 300 370  # "閉じる"

height=$(pnmfile "$work/main.pnm" | sed -n 's/.* by \([0-9]*\) .*/\1/p')
ppmmake black 4 "$height" >"$work/gap.pnm"
pnmcat -lr -jtop "$work/main.pnm" "$work/gap.pnm" "$work/settings.pnm" | pnmtopng >"$output"
echo "wrote $output"
