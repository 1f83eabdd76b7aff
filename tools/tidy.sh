#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over our C++ sources, with the
# flags of the build in build/compile_commands.json, and fails on any finding.
#   tools/tidy.sh              every source of ours the build compiles
#   tools/tidy.sh REGEX...     only the sources whose path matches one
# BUILD_DIR picks another build folder; TIDY_JOBS the parallel runs (default:
# one per core). Generated sources (in the build folder) are left out: their
# generator is checked by its own tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${BUILD_DIR:-build}"
jobs="${TIDY_JOBS:-$(nproc)}"

for tool in clang-tidy run-clang-tidy; do
    command -v "$tool" >/dev/null || {
        echo "tools/tidy.sh: $tool is missing (tools/deps.sh installs it)" >&2
        exit 2
    }
done
if [[ ! -f "$build/compile_commands.json" ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# The generated headers (SOAP actions, the Qt forms) must exist before the
# sources that include them can be read.
cmake --build "$build" -j "$jobs" >/dev/null

folders="platform|httpserver|upnp|casting|app|tests|bench|fuzz"
if (($#)); then
    files=("$@")
else
    files=("^$root/($folders)/")
fi
# Headers are reached by their links in the build's include trees as well as
# from the sources: both are ours; the generated ones are not checked.
build_path=$(cd "$build" && pwd)
header_filter="^($root|$build_path/include/[^/]+)/($folders)/"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy -quiet -p "$build" -j "$jobs" -header-filter="$header_filter" "${files[@]}" >"$log" 2>&1 || status=$?
# Only the findings and the failures: the progress lines say nothing.
grep -v -E '^(clang-tidy-14|clang-tidy) |^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Running clang-tidy' "$log" || true
if ((status != 0)); then
    echo "tools/tidy.sh: findings above" >&2
    exit 1
fi
