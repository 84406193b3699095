#!/usr/bin/env bash
# Runs the README's sample session of the replica tool, every "$ " command of its code blocks
# in order, in an empty folder, and compares what each prints (standard output and error) with
# the lines the README shows below it. What differs from machine to machine is set aside first,
# as the README says: replica, set and conflict ids (random; each id stands for the same one
# throughout), times, and the folder the session runs in (the README's /home/me).
#
#   readme_session_test.sh README.md BUILD_FOLDER
set -euo pipefail
readme=$1
build=$(cd "$2" && pwd)
for tool in sqlite3 jq; do
  command -v "$tool" >/dev/null || { echo "readme_session_test: $tool is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/me"

# Splits the README's "$ " blocks into commands (a command goes on while its double quotes are
# open) and the lines each prints: commands to $work/commands.N, expected lines to
# $work/expected.N. Prints the number of commands.
awk -v out="$work" '
  /^```/ { if (inblock) { inblock = 0; next } started = 1; inblock = -1; next }
  inblock == -1 { inblock = ($0 ~ /^\$ /) ? 1 : 0 }
  inblock != 1 { next }
  open { cmd = cmd "\n" $0; if (gsub(/"/, "\"", $0) % 2) open = 0; printf "%s", $0 "\n" > (out "/commands." n); next }
  /^\$ / {
    n++; line = substr($0, 3); printf "%s\n", line > (out "/commands." n)
    printf "" > (out "/expected." n)
    q = line; open = gsub(/"/, "\"", q) % 2; next
  }
  n { print > (out "/expected." n) }
  END { print n }
' "$readme" >"$work/count"
count=$(cat "$work/count")
[ "$count" -gt 20 ] || { echo "readme_session_test: only $count commands found" >&2; exit 1; }

# One script that runs them all in order, so "echo $?" sees the command before it.
{
  echo 'cd "$1"; export PATH="$2:$PATH"; status=0'
  for ((i = 1; i <= count; i++)); do
    echo "(exit \$status); { $(cat "$work/commands.$i")
} >\"\$3/actual.$i\" 2>&1; status=\$?"
  done
} >"$work/session.sh"
LC_ALL=C.UTF-8 bash "$work/session.sh" "$work/me" "$build" "$work" </dev/null

# Without the blank lines at its end (the README parts commands by them).
trimmed() {
  sed -e 's/[[:space:]]*$//' "$1" | perl -0pe 's/\n+\z/\n/; s/\A\n\z//'
}
# Ids in the order they first appear and times, set aside alike on both sides.
normalize() {
  perl -pe 's/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ/TIME/g;
            s/\b([0-9a-f]{32}|[0-9a-f]{16}|[0-9a-f]{12})\b/$seen{$1} \/\/= "ID" . ++$ids/ge'
}
failures=0
{
  for ((i = 1; i <= count; i++)); do
    echo "\$ $(cat "$work/commands.$i")"
    trimmed "$work/expected.$i"
  done
} | normalize >"$work/expected"
{
  for ((i = 1; i <= count; i++)); do
    echo "\$ $(cat "$work/commands.$i")"
    sed "s|$work/me|/home/me|g" "$work/actual.$i" >"$work/actual.$i.named"
    trimmed "$work/actual.$i.named"
  done
} | normalize >"$work/actual"
if ! diff -u "$work/expected" "$work/actual"; then
  echo "readme_session_test: the README's session prints otherwise (- README, + real)" >&2
  failures=1
fi
[ "$failures" -eq 0 ] && echo "readme_session_test: $count commands print what the README shows"
exit "$failures"
