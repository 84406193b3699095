#!/usr/bin/env bash
# Builds the Debian package from a build folder (default build/) with cpack, unpacks it into a
# temporary root with dpkg-deb -x and checks it there: the files it holds, both programs run
# once from it (the replica tool on real replicas, "quorvel /S" in a folder of its own on Qt's
# offscreen platform), lintian (no errors; its warnings are shown), the manual pages (groff and
# mandoc warnings fail), the systemd units (systemd-analyze verify, where systemd is at hand) and
# the bash completion. Exits non-zero when anything fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
export LANG=C.UTF-8 LC_ALL=C.UTF-8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# --- Build and unpack -----------------------------------------------------------------------
rm -f "$build"/quorvel_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
deb=$build/quorvel_${version}_amd64.deb
[ -f "$deb" ] || { echo "no $deb" >&2; exit 1; }
pkg=$work/root
dpkg-deb -x "$deb" "$pkg"
pass "built $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libsqlite3-0 libstdc++6; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
expected=(
  usr/bin/quorvel usr/bin/quorvel-replica
  usr/share/applications/quorvel.desktop
  usr/share/icons/hicolor/scalable/apps/quorvel.svg
  usr/share/man/man1/quorvel.1.gz usr/share/man/man1/quorvel-replica.1.gz
  usr/share/bash-completion/completions/quorvel-replica
  usr/share/bash-completion/completions/quorvel
  usr/lib/systemd/user/quorvel@.service usr/lib/systemd/user/quorvel@.timer
  usr/share/doc/quorvel/copyright usr/share/doc/quorvel/changelog.gz
)
for f in "${expected[@]}"; do
  [ -f "$pkg/$f" ] || fail "the package lacks /$f"
done
# The icon in every size the desktop entry and app grids use, each PNG of its own size.
for size in 16 32 48 64 128 256; do
  icon=$pkg/usr/share/icons/hicolor/${size}x${size}/apps/quorvel.png
  if [ ! -f "$icon" ]; then
    fail "the package lacks the ${size}x${size} icon"
  elif ! file "$icon" | grep -q "PNG image data, $size x $size,"; then
    fail "the ${size}x${size} icon is $(file -b "$icon")"
  fi
done
pass "holds both programs, desktop entry, icons, manual pages, completion, units ($depends)"

# The desktop entry starts the program in a folder of its own, and is found in Japanese too.
entry=$pkg/usr/share/applications/quorvel.desktop
grep -qx 'Exec=env QUORVEL_DESKTOP_START=1 quorvel' "$entry" ||
  fail "the desktop entry does not start quorvel as a desktop start: $(grep '^Exec=' "$entry")"
grep -q '^Keywords\[ja\]=.*同期' "$entry" || fail "the desktop entry lacks Japanese keywords"

# --- The programs, run once from the unpacked root --------------------------------------------
tool=$pkg/usr/bin/quorvel-replica
if [ "$("$tool" --version)" = "quorvel-replica (Quorvel) $version" ]; then
  pass "quorvel-replica --version"
else
  fail "quorvel-replica --version says '$("$tool" --version 2>&1)'"
fi
folder=$work/run
mkdir -p "$folder"
sqlite3 "$folder/Main.MDB" "CREATE TABLE t(k TEXT PRIMARY KEY, v); INSERT INTO t VALUES ('a', 1)"
"$tool" init "$folder/Main.MDB" >/dev/null
"$tool" clone "$folder/Main.MDB" "$folder/Copy.MDB" >/dev/null
sqlite3 "$folder/Main.MDB" "INSERT INTO t VALUES ('b', 2)"
printf '%s\r\n' IntervalTime=1 StartUpTime=0 "SourceFile=$folder/Main.MDB" \
  "TargetFile=$folder/Copy.MDB" >"$folder/Quorvel.ini"
status=0
(cd "$folder" && QT_QPA_PLATFORM=offscreen timeout 60 "$pkg/usr/bin/quorvel" /S \
  >"$work/quorvel.out" 2>&1) || status=$?
if [ "$status" -eq 0 ] && grep -q "Copy.MDBの同期は正常に実行されました。" "$folder/LogFile.txt" &&
  "$tool" verify "$folder/Main.MDB" "$folder/Copy.MDB" >/dev/null; then
  pass "quorvel /S synchronized a pair, and verify finds it in step"
else
  fail "quorvel /S exited $status: $(cat "$work/quorvel.out" "$folder/LogFile.txt" 2>/dev/null)"
fi

# --- lintian ----------------------------------------------------------------------------------
if lintian --info --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
  pass "lintian: no errors"
else
  fail "lintian found errors"
fi
grep -E '^[EW]: ' "$work/lintian.log" || true
# The programs are built with Debian's hardening flags (fortified functions, bind now, stack
# protector, PIE, relro), so lintian finds none of them missing.
if grep -E 'hardening-no-|no-stack-protector' "$work/lintian.log"; then
  fail "lintian finds hardening missing"
else
  pass "lintian: the programs are hardened"
fi

# --- Manual pages -------------------------------------------------------------------------------
for page in "$pkg"/usr/share/man/man1/*.1.gz; do
  name=$(basename "$page" .gz)
  zcat "$page" >"$work/$name"
  groff_out=$(groff -k -T utf8 -ww -z -man "$work/$name" 2>&1)
  man_out=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$work/$name" 2>&1 >/dev/null)
  if [ -n "$groff_out$man_out" ] || ! mandoc -T lint -W error "$work/$name"; then
    fail "$name: $groff_out $man_out"
  else
    pass "$name renders without warnings (groff -ww, man --warnings, mandoc -T lint)"
  fi
done

# --- systemd units ------------------------------------------------------------------------------
if command -v systemd-analyze >/dev/null; then
  # The units as the package ships them, but for the path of the program, which is the one in
  # the unpacked root (systemd-analyze checks that it is there and can be run).
  units=$work/units
  mkdir -p "$units" "$work/runtime"
  chmod 700 "$work/runtime"
  sed -e "s|^ExecStart=/usr/bin/|ExecStart=$pkg/usr/bin/|" \
    -e "s|^ExecStopPost=-/usr/bin/|ExecStopPost=-$pkg/usr/bin/|" \
    "$pkg/usr/lib/systemd/user/quorvel@.service" >"$units/quorvel@.service"
  cp "$pkg/usr/lib/systemd/user/quorvel@.timer" "$units/"
  grep -q '^ExecStart=/usr/bin/quorvel /S$' "$pkg/usr/lib/systemd/user/quorvel@.service" ||
    fail "quorvel@.service does not run /usr/bin/quorvel /S"
  # The report after every run, failed or not, puts one line per pair in the journal.
  grep -q '^ExecStopPost=-/usr/bin/quorvel-replica report$' \
    "$pkg/usr/lib/systemd/user/quorvel@.service" ||
    fail "quorvel@.service does not run the report after the run"
  grep -q '^WorkingDirectory=%f$' "$units/quorvel@.service" ||
    fail "quorvel@.service does not work in the folder its instance names"
  # Runs missed while asleep are caught up; a run may last longer than the hour after which an
  # exchange is stopped.
  grep -qx 'Persistent=true' "$units/quorvel@.timer" || fail "quorvel@.timer is not Persistent"
  timeout=$(sed -n 's/^TimeoutStartSec=//p' "$units/quorvel@.service")
  if [ -z "$timeout" ] || [ "$(systemd-analyze timespan "$timeout" 2>/dev/null |
    sed -n 's/^ *μs: //p')" -le 3600000000 ]; then
    fail "quorvel@.service's TimeoutStartSec ($timeout) is not above an hour"
  fi
  if XDG_RUNTIME_DIR=$work/runtime MANPATH=$pkg/usr/share/man \
    systemd-analyze verify --user "$units/quorvel@.service" "$units/quorvel@.timer" \
    >"$work/verify.log" 2>&1; then
    pass "systemd-analyze verify: quorvel@.service, quorvel@.timer"
  else
    fail "systemd-analyze verify: $(cat "$work/verify.log")"
  fi
else
  echo "skipped: systemd-analyze is not installed"
fi

# --- Installs under a prefix ---------------------------------------------------------------------
# The user units land where systemd looks for them: lib/systemd/user under /usr and /usr/local,
# share/systemd/user under a prefix in the home folder ($XDG_DATA_HOME/systemd/user).
for prefix in /usr/local "$work/home/.local"; do
  case $prefix in
    /usr/local) unit_dir=usr/local/lib/systemd/user ;;
    *) unit_dir=${prefix#/}/share/systemd/user ;;
  esac
  staged=$work/staged
  rm -rf "$staged"
  if ! DESTDIR=$staged cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    fail "cmake --install --prefix $prefix: $(cat "$work/install.log")"
  elif [ -f "$staged/$unit_dir/quorvel@.timer" ] &&
    grep -qx "ExecStart=$prefix/bin/quorvel /S" "$staged/$unit_dir/quorvel@.service"; then
    pass "cmake --install --prefix $prefix puts the units in /$unit_dir"
  else
    fail "cmake --install --prefix $prefix does not put the units in /$unit_dir: \
$(cd "$staged" && find . -name 'quorvel@*')"
  fi
done

# --- Bash completion ------------------------------------------------------------------------------
mkdir -p "$work/files/sub"
touch "$work/files/alpha.db" "$work/files/beta.MDB"
# Two replicas with one unresolved conflict between them, for the ids completed after --restore,
# --dismiss and forget DB.
(
  cd "$work/files/sub"
  sqlite3 notes.db "CREATE TABLE notes(id TEXT PRIMARY KEY, body TEXT); INSERT INTO notes VALUES ('n1', 'first')"
  "$tool" init notes.db >/dev/null
  "$tool" clone notes.db laptop.db >/dev/null
  sqlite3 notes.db "UPDATE notes SET body = 'desk'"
  sqlite3 laptop.db "UPDATE notes SET body = 'laptop'"
  "$tool" sync notes.db laptop.db >/dev/null
)
conflict=$("$tool" conflicts --json "$work/files/sub/laptop.db" | sed -n 's/^      "id": "\(.*\)",$/\1/p')
notes_id=$("$tool" status --json "$work/files/sub/notes.db" | sed -n 's/^  "replica": "\(.*\)",$/\1/p')
[ -n "$conflict" ] && [ -n "$notes_id" ] || fail "no conflict id or replica id to complete"
# Prints what completing the words (the last one being typed) offers, sorted, on one line.
complete_words() {  # completion-file function words...
  (cd "$work/files" && bash -c '
    source "$1"; function=$2; shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    "$function" 2>/dev/null
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$@")
}
check_completion() {  # expected words...
  local expected=$1
  shift
  local completions=$pkg/usr/share/bash-completion/completions got
  if [ "$1" = quorvel ]; then
    got=$(complete_words "$completions/quorvel" _quorvel "$@")
  else
    got=$(complete_words "$completions/quorvel-replica" _quorvel_replica "$@")
  fi
  if [ "${got% }" = "$expected" ]; then
    pass "completion of '$*'"
  else
    fail "completion of '$*' offers '$got', not '$expected'"
  fi
}
check_completion "clone compact conflicts" quorvel-replica c
check_completion "reissue report rescan" quorvel-replica r
check_completion "--busy-timeout --help --version" quorvel-replica --
check_completion "status sync" quorvel-replica s
check_completion "--busy-timeout --help --json" quorvel-replica status --
check_completion "--busy-timeout --help" quorvel-replica verify --
# Options before the command, and help COMMAND.
check_completion "status sync" quorvel-replica --busy-timeout 100 s
check_completion "" quorvel-replica --busy-timeout ""
check_completion "alpha.db beta.MDB sub" quorvel-replica sync --busy-timeout 5 ""
check_completion "status sync" quorvel-replica help s
check_completion "" quorvel-replica help sync ""
# An option's value after "=", which bash makes a word of its own.
check_completion "status sync" quorvel-replica --busy-timeout = 100 s
check_completion "alpha.db beta.MDB sub" quorvel-replica sync --busy-timeout = 5 alpha.db ""
check_completion "" quorvel-replica conflicts --restore = 1946 alpha.db ""
check_completion "--busy-timeout --help --json" quorvel-replica report --
check_completion "alpha.db beta.MDB sub" quorvel-replica verify ""
check_completion "alpha.db" quorvel-replica verify beta.MDB a
check_completion "" quorvel-replica verify alpha.db beta.MDB ""
check_completion "alpha.db" quorvel-replica sync --busy-timeout = 100 beta.MDB a
check_completion "" quorvel-replica sync --busy-timeout = ""
check_completion "beta.MDB" quorvel-replica conflicts --json b
check_completion "" quorvel-replica status alpha.db ""
check_completion "" quorvel-replica frobnicate ""
check_completion "--dismiss --dismiss-all" quorvel-replica conflicts alpha.db --dis
check_completion "" quorvel-replica conflicts alpha.db --restore ""
check_completion "alpha.db" quorvel-replica conflicts --restore 19460eb674c5 a
check_completion "$conflict" "$tool" conflicts sub/laptop.db --restore ""
check_completion "$conflict" "$tool" conflicts sub/notes.db --dismiss "${conflict:0:2}"
check_completion "alpha.db beta.MDB sub" quorvel-replica forget ""
check_completion "" quorvel-replica forget alpha.db ""
check_completion "$notes_id" "$tool" forget sub/laptop.db ""
check_completion "" "$tool" forget sub/laptop.db "$notes_id" ""
check_completion "/S /S=" quorvel ""
check_completion "/S=" quorvel /S=
check_completion "" quorvel /S ""
check_completion "alpha.db beta.MDB sub" quorvel-replica rescan alpha.db ""
check_completion "" quorvel-replica rescan alpha.db beta.MDB ""

if [ "$failures" -gt 0 ]; then
  echo "$failures package checks failed" >&2
  exit 1
fi
echo "Package checks passed: $deb"
