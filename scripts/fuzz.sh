#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and
# runs each for a bounded time. Usage: scripts/fuzz.sh [build-dir]; FUZZ_SECONDS sets the
# time per target (default 30). Exits 0 without fuzzing when clang is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-30}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, skipped"
  exit 0
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUSTRIX_FUZZ=ON -DLUSTRIX_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link" \
  >/dev/null
cmake --build "$BUILD" -j "${FUZZ_JOBS:-4}" --target fuzz_yaml fuzz_yaml_dump fuzz_loader

status=0
for target in fuzz_yaml fuzz_yaml_dump fuzz_loader; do
  work=$(mktemp -d)
  cp tests/fuzz/corpus/* "$work"/
  echo "fuzz: $target for ${SECONDS_PER_TARGET}s"
  mkdir -p "$BUILD/fuzz-artifacts"
  if ! (cd "$work" && "$OLDPWD/$BUILD/tests/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" \
        -artifact_prefix="$OLDPWD/$BUILD/fuzz-artifacts/$target-" \
        -rss_limit_mb=2048 -timeout=10 -max_len=4096 -print_final_stats=0 "$work" \
        >"$work/log" 2>&1); then
    tail -40 "$work/log"
    status=1
  else
    grep -E '^Done|DONE' "$work/log" | tail -1 || true
  fi
  rm -rf "$work"
done
exit $status
