#!/usr/bin/env bash
# Formats our C++ sources with the style in .clang-format (clang-format 14).
#   tools/format.sh           formats them in place
#   tools/format.sh --check   changes nothing; lists each file that strays from
#                             the style and exits 1 when there is one
# Our sources are the .cpp and .h files git knows of (or would add) in the
# folders below; build folders and generated code are never among them.
set -euo pipefail
cd "$(dirname "$0")/.."

folders=(platform httpserver upnp casting app tests bench fuzz)
formatter="${CLANG_FORMAT:-clang-format}"
jobs="$(nproc)"

check=0
case "${1:-}" in
"") ;;
--check) check=1 ;;
*)
    echo "usage: tools/format.sh [--check]" >&2
    exit 2
    ;;
esac

command -v "$formatter" >/dev/null || {
    echo "tools/format.sh: $formatter is missing (tools/deps.sh installs it)" >&2
    exit 2
}

sources() {
    git ls-files -z --cached --others --exclude-standard -- "${folders[@]}" | grep -z -E '\.(cpp|h)$'
}

if ((check == 0)); then
    sources | xargs -0 -r -n 16 -P "$jobs" "$formatter" -i --style=file
    exit 0
fi

# One line per stray file; clang-format's own report is kept out of the way.
stray=$(sources | xargs -0 -r -n 1 -P "$jobs" sh -c \
    '"$0" --dry-run --Werror --style=file "$1" >/dev/null 2>&1 || printf "%s\n" "$1"' "$formatter" | sort)
if [[ -n "$stray" ]]; then
    echo "Not formatted (tools/format.sh formats them):"
    sed 's/^/  /' <<<"$stray"
    exit 1
fi
