#!/usr/bin/env bash
# Builds the project with sanitizers, each kind in a build folder of its own,
# and runs the unit and loopback tests under it. Any report fails the run; the
# libraries' own reports are suppressed in tools/sanitizers/, each with the
# reason why.
#   tools/sanitize.sh                     AddressSanitizer+UBSan, then ThreadSanitizer
#   tools/sanitize.sh address             build-asan only
#   tools/sanitize.sh thread --threaded   ThreadSanitizer on the threaded suites
#                                         (dispatch, HTTP server, event server,
#                                         SSDP, UPnP, casting, TV queue): ./test runs this
# Further arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs="${SANITIZE_JOBS:-$(nproc)}"

kinds=()
while (($#)) && [[ "$1" == address || "$1" == thread ]]; do kinds+=("$1"); shift; done
((${#kinds[@]})) || kinds=(address thread)
threaded=0
if [[ "${1:-}" == --threaded ]]; then threaded=1; shift; fi

# What the threaded suites need, and no windows or media: quick to build.
threaded_modules="platform/core;platform/dispatch;platform/types;platform/net;platform/xml;platform/imaging;app;httpserver;upnp;upnp/ssdp;upnp/eventserver;casting"
# Everything but the windows (Qt is not instrumented) and the benchmarks.
all_modules="platform/core;platform/dispatch;platform/types;platform/net;platform/xml;platform/imaging;platform/media;platform/animation;resources;app;app/engine;httpserver;upnp;upnp/ssdp;upnp/eventserver;casting"
# Tests with real peers in network namespaces, and long exports: not loopback
# ones (SANITIZE_EXCLUDE= runs them too).
exclude="${SANITIZE_EXCLUDE-^(UPnPManagerNamespaceTest|UPnPManagerSingletonTest|SSDPNetworkTest|SSDPNetworkChangeTest|SoapPeerTest|EventServerNetwork|CastingEndToEndTest|ExportSession|CrossFadeExport|KenBurnsExport|NoPartialOutput|KenBurnsMusic)\.}"
exclude="${exclude:-^$}"

status=0
for kind in "${kinds[@]}"; do
  case "$kind" in
    address) build="$root/build-asan" ;;
    thread) build="$root/build-tsan" ;;
  esac
  modules="$all_modules"
  ((threaded)) && modules="$threaded_modules"
  echo "== sanitize: $kind ($([ $threaded = 1 ] && echo threaded suites || echo unit and loopback tests))"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLOVANI_SANITIZE="$kind" \
    -DPELLOVANI_MODULES="$modules" >/dev/null
  cmake --build "$build" -j "$jobs"
  supp="$root/tools/sanitizers"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:strict_string_checks=1"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
  export TSAN_OPTIONS="suppressions=$supp/tsan.supp:second_deadlock_stack=1:history_size=4:print_suppressions=0"
  if ((threaded)); then
    # The suites of the threaded parts, folder by folder.
    for folder in platform/dispatch httpserver upnp upnp/ssdp upnp/eventserver casting app; do
      if ! ctest --test-dir "$build/tests/$folder" --output-on-failure -j "$jobs" -E "$exclude" "$@"; then
        status=1
      fi
    done
    # ctest runs each test in a process of its own; a whole suite in one
    # process also shows what one test leaves running into the next (a
    # server's connection finishing after the server is gone).
    for suite in "$build"/tests/{platform/dispatch,httpserver,upnp,upnp/ssdp,upnp/eventserver,casting,app}/*_tests; do
      case "$suite" in *namespace*|*network*|*peer*) continue ;; esac
      [ -x "$suite" ] || continue
      # The application library's suite also holds tests of the process
      # environment (TMPDIR, the settings file) that are meant to run alone.
      filter='*'
      case "$suite" in */app_tests) filter='TvMovieQueueTest.*' ;; esac
      if ! (cd "$(dirname "$suite")" && "$suite" --gtest_brief=1 --gtest_filter="$filter" \
              >"$build/$(basename "$suite").log" 2>&1); then
        echo "sanitize: $(basename "$suite") run whole failed:" >&2
        grep -E -A30 'WARNING: (Thread|Address|Leak)Sanitizer|runtime error|: Failure$|\[  FAILED' "$build/$(basename "$suite").log" | head -80 >&2
        status=1
      fi
    done
  elif ! ctest --test-dir "$build" --output-on-failure -j "$jobs" -E "$exclude" "$@"; then
    status=1
  fi
done
exit $status
