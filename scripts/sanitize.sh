#!/usr/bin/env bash
# Builds the suite with sanitizers, each in its own build directory, and runs it:
#   address  AddressSanitizer + UndefinedBehaviorSanitizer, the whole suite (build-address/)
#   thread   ThreadSanitizer, the tests that run several threads (build-thread/)
# Usage: bash scripts/sanitize.sh [address|thread]...   (both when none is named)
# JOBS sets the build's parallel jobs (default 3). These builds are slow (about half an hour
# each on two cores), so the CI run does not include them. A finding fails the test that
# showed it, and the script's status is non-zero.
set -eu
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/deps.sh
JOBS=${JOBS:-3}
KINDS=("$@")
[ ${#KINDS[@]} -eq 0 ] && KINDS=(address thread)

# The tests that start threads of their own (engine and storage workers, broker clients,
# the command API, the running server), and the race checker's test of itself; the others
# run in one thread and gain nothing here.
THREADED='^(core_|engine_|storage_|broker_|commands_|api_broker_|http_server_|api_http_|spectrum_|app_|race_checker_)|rabbitmq_'

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Fixed addresses: the sanitizers' shadow memory needs room the kernel's randomisation may take.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi

status=0
for kind in "${KINDS[@]}"; do
  case $kind in
    address)
      # A report ends a program with status 23, told apart from the server's own status 1 for
      # a failed start, so a leak on that road fails the test that expects the 1.
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:exitcode=23
      export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
      select='.' ;;
    thread)
      # The options (scripts/tsan.options) and suppressions (scripts/tsan.supp) say what is
      # and is not checked; the race checker's own test runs its probe under the same two.
      options=$(grep -v -e '^#' -e '^$' scripts/tsan.options | paste -sd: -)
      export TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan.supp:$options"
      select=$THREADED ;;
    *) echo "unknown sanitizer: $kind (address or thread)" >&2; exit 2 ;;
  esac
  build=build-$kind
  echo "== $kind: building in $build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_BUILD_TESTS=ON \
    -DTARVEX_SANITIZER="$kind" "${launcher[@]}"
  cmake --build "$build" -j"$JOBS"
  echo "== $kind: running tests matching $select"
  if ! "${norandom[@]}" ctest --test-dir "$build" -R "$select" --output-on-failure -j"$JOBS" --timeout 900; then
    status=1
  fi
done
exit $status
