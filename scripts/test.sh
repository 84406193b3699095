#!/usr/bin/env bash
# Sets everything up and runs every test: the normal build (build/, with the Qt layer and the
# end-to-end tests of the real programs) and the AddressSanitizer + UndefinedBehaviorSanitizer
# build of everything but the benchmarks, the Qt layer and its offscreen tests included
# (build-asan/), then short runs of the fuzzers; first it checks that the code follows .clang-format. After the normal build it
# makes the Debian package and checks it (scripts/check-package.sh). Exits non-zero when anything
# fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
"$root/scripts/deps.sh"
export LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen

echo "== Format (.clang-format)"
(cd "$root" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror)

echo "== Build and test (build/)"
"$root/scripts/build.sh"
ctest --test-dir "$root/build" -j"$jobs" --output-on-failure --timeout 900

echo "== Debian package (build/quorvel_*.deb)"
"$root/scripts/check-package.sh" "$root/build"

echo "== Sanitizer build and test (build-asan/)"
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON \
  -DQUORVEL_WITH_QT=ON -DQUORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-asan" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" -j"$jobs" --output-on-failure --timeout 1800

if [ -x "$root/scripts/fuzz.sh" ]; then
  echo "== Fuzzers (short runs)"
  "$root/scripts/fuzz.sh" --short
fi
echo "All tests passed."
