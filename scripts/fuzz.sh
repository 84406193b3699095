#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each over its seed corpus
# in tests/fuzz/corpus/. --short (what the test command uses) runs a fixed number of inputs;
# otherwise each target runs for SECONDS (default 300) and new inputs are kept in a scratch
# corpus under build-fuzz/. A crash leaves its input in build-fuzz/ and fails the script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
mode=${1:-long}
seconds=${SECONDS_PER_TARGET:-300}

CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_FUZZ=ON >/dev/null
cmake --build "$root/build-fuzz" -j"$jobs"

for fuzzer in "$root"/build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$fuzzer" _fuzz)
  corpus="$root/tests/fuzz/corpus/$name"
  mkdir -p "$corpus"
  cd "$root/build-fuzz"
  if [ "$mode" = "--short" ]; then
    # New inputs go to the first folder, a scratch one, so the seed corpus stays as committed.
    scratch=$(mktemp -d)
    runs=5000
    # Each input of these two opens real files (and syncs them to disk), so fewer of them.
    case "$name" in replica_open) runs=300 ;; command_line) runs=2000 ;; esac
    "$fuzzer" -runs=$runs -max_len=4096 -seed=1 "$scratch" "$corpus" >"$scratch.log" 2>&1 ||
      { cat "$scratch.log"; exit 1; }
    echo "$name: $(ls "$corpus" | wc -l) seeds, $runs inputs, no failure"
    rm -rf "$scratch" "$scratch.log"
  else
    scratch="$root/build-fuzz/corpus-$name"
    mkdir -p "$scratch"
    "$fuzzer" -max_total_time="$seconds" -max_len=4096 "$scratch" "$corpus"
  fi
done
