#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang and runs each for a short,
# bounded time (FUZZ_SECONDS, default 10). Exits non-zero when a target finds a
# crash, a sanitizer report or a whole-versus-pieces difference; the input that
# did it is kept in build-fuzz/findings/<target>/.
#   tools/fuzz.sh                 all targets, 10 s each
#   FUZZ_SECONDS=600 tools/fuzz.sh fuzz_multipart
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build-fuzz"
seconds="${FUZZ_SECONDS:-10}"

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (tools/deps.sh installs it)" >&2
  exit 1
fi

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    if [ -x "$build/$name" ]; then targets+=("$name"); fi
  done
fi

# The parsers write temporary files; keep them apart and remove them afterwards.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"

status=0
for target in "${targets[@]}"; do
  corpus="$work/corpus-$target"
  mkdir -p "$corpus" "$build/findings/$target"
  if [ -d "fuzz/corpus/$target" ]; then cp fuzz/corpus/"$target"/* "$corpus"/; fi
  log="$build/findings/$target/last-run.log"
  dictionary=()
  if [ -f "fuzz/dictionaries/$target.dict" ]; then dictionary=(-dict="fuzz/dictionaries/$target.dict"); fi
  if "$build/$target" "$corpus" "${dictionary[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/findings/$target/" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    echo "fuzz: $target ok ($(grep -c . <(ls "$corpus")) inputs in corpus${runs:+, $runs runs})"
  else
    echo "fuzz: $target FAILED; see $log and the crash input in $build/findings/$target/" >&2
    tail -n 30 "$log" >&2
    status=1
  fi
done
exit $status
