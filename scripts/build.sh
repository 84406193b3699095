#!/usr/bin/env bash
# Configures and builds Quorvel into build/ (the desktop program build/quorvel and the replica
# tool build/quorvel-replica, with every test and benchmark). Extra arguments go to CMake's
# configure step. With QUORVEL_PROGRAMS_ONLY=1 it builds the two programs and nothing else.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
if [ "${QUORVEL_PROGRAMS_ONLY:-0}" = 1 ]; then
  cmake --build "$root/build" -j"$jobs" --target quorvel quorvel-replica
else
  cmake --build "$root/build" -j"$jobs"
fi
