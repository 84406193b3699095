#!/usr/bin/env bash
# Sets everything up and starts Quorvel. Without an argument it works in workspace/ (created on
# first use, git-ignored), which holds a Quorvel.ini and sample replicas; with a folder, it starts
# Quorvel in that folder. Quorvel takes no path arguments: it works in its current folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
# The two programs alone: the tests and benchmarks are scripts/test.sh's.
QUORVEL_PROGRAMS_ONLY=1 "$root/scripts/build.sh"

folder=${1:-}
if [ -z "$folder" ]; then
  folder="$root/workspace"
  "$root/scripts/make-workspace.sh" "$folder"
fi
cd "$folder"
exec "$root/build/quorvel"
