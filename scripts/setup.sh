#!/usr/bin/env bash
# Quilldex set-up: installs what is missing (Debian 12), builds, then runs the service or the tests.
#
#   bash scripts/setup.sh run [quilldex options]   build (Release) and run the service
#   bash scripts/setup.sh test                      build with sanitizers and run every test
#   bash scripts/setup.sh deps                      only install what is missing
#   bash scripts/setup.sh llama-server              optional: build llama.cpp's llama-server and
#                                                   install it as the embedding and local LLM server
set -eo pipefail
set -u
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libssl-dev zlib1g-dev libarchive-dev
  libcpp-httplib-dev nlohmann-json3-dev libcli11-dev libpugixml-dev liburiparser-dev
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev libjpeg-dev
  libharfbuzz-dev libfreetype-dev libpng-dev libbrotli-dev
  libtesseract-dev tesseract-ocr-eng poppler-utils
  libgtest-dev libgmock-dev libbenchmark-dev libxapian-dev
  libopenblas-dev libhnswlib-dev
  git python3 python3-numpy
  chromium
)
# Programs that may come from outside Debian's packages (a Node.js install brings its own npm, and
# Debian's npm package conflicts with it): their package is installed only when the program is
# missing.
PROGRAMS=(npm:npm)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
      missing+=("$p")
    fi
  done
  local entry
  for entry in "${PROGRAMS[@]}"; do
    if ! command -v "${entry%%:*}" >/dev/null 2>&1; then
      missing+=("${entry#*:}")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

jobs() { nproc 2>/dev/null || echo 2; }

# Prints "PASSED FAILED" from a ctest log (0 0 when ctest ran nothing).
summary() {
  local line total failed
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1 || true)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  failed=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  echo "$((${total:-0} - ${failed:-0})) ${failed:-0}"
}

cmd=${1:-}
shift || true
case "$cmd" in
  deps)
    install_missing
    ;;
  run)
    install_missing
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build -j "$(jobs)" --target quilldex
    exec ./build/bin/quilldex "$@"
    ;;
  llama-server)
    install_missing
    bash scripts/llama-server.sh install "$@"
    ;;
  test)
    install_missing
    # llama.cpp's llama-server (built once, then taken from its cache) and its source tree, for the
    # tests that run the real server with small random-weight models.
    llama_server=$(bash scripts/llama-server.sh path)
    llama_source=$(bash scripts/llama-server.sh source)
    # The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer.
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLDEX_SANITIZE=address \
      -DQUILLDEX_BENCH=OFF -DQUILLDEX_LLAMA_SERVER="$llama_server" -DQUILLDEX_LLAMA_SOURCE="$llama_source"
    cmake --build build-asan -j "$(jobs)"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    set +e
    (cd build-asan && ctest --output-on-failure -j "$(jobs)") 2>&1 | tee build-asan/ctest.log
    asan_status=${PIPESTATUS[0]}
    set -e
    # The tests of code that shares state between threads, again under ThreadSanitizer.
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLDEX_SANITIZE=thread \
      -DQUILLDEX_BENCH=OFF -DQUILLDEX_LLAMA_SERVER="$llama_server" -DQUILLDEX_LLAMA_SOURCE="$llama_source"
    cmake --build build-tsan -j "$(jobs)" --target tsan_tests
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    set +e
    (cd build-tsan && ctest --output-on-failure -j "$(jobs)" -L tsan --no-tests=ignore) 2>&1 | tee build-tsan/ctest.log
    tsan_status=${PIPESTATUS[0]}
    set -e
    read -r ap af < <(summary build-asan/ctest.log)
    read -r tp tf < <(summary build-tsan/ctest.log)
    echo "sanitizers address+undefined: $ap passed, $af failed; thread: $tp passed, $tf failed"
    echo "total: $((ap + tp)) passed, $((af + tf)) failed"
    [ "$asan_status" -eq 0 ] && [ "$tsan_status" -eq 0 ]
    ;;
  *)
    echo "usage: bash scripts/setup.sh run|test|deps|llama-server [quilldex options]" >&2
    exit 2
    ;;
esac
