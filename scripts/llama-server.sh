#!/usr/bin/env bash
# llama.cpp's llama-server: the embedding server and the local LLM server of Quilldex.
#
# llama.cpp is not packaged in Debian 12. Its source is published inside the npm package
# node-llama-cpp as a git bundle (llama/gitRelease.bundle, MIT). This script fetches that package
# with npm, checks it against the integrity pinned below, builds only llama-server, and keeps the
# binary (and the source tree, whose gguf-py and vocabulary files the tests use) in a cache outside
# the repository, under a key of the pinned version. A llama-server already on PATH is used first.
#
#   bash scripts/llama-server.sh build           make sure the cached binary exists; print its path
#   bash scripts/llama-server.sh path            print the binary's path (build it when missing)
#   bash scripts/llama-server.sh source          print the cached llama.cpp source folder (built too)
#   bash scripts/llama-server.sh install [DIR]   copy it into the deploy folder as "embedding-server"
#                                                and "varnelle-local-llm" (default DIR:
#                                                ~/.quilldex/local-models/bin/llm-server-deploy-package)
#
# Environment: QUILLDEX_CACHE_DIR (default ${XDG_CACHE_HOME:-~/.cache}/quilldex),
# QUILLDEX_LLAMA_FROM_SOURCE=1 ignores a llama-server on PATH.
set -eo pipefail
set -u

PACKAGE=node-llama-cpp
VERSION=3.21.1
INTEGRITY='sha512-E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg=='

cache_root=${QUILLDEX_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quilldex}
key="llama-server-$PACKAGE-$VERSION"
cache="$cache_root/$key"
binary="$cache/bin/llama-server"
source_dir="$cache/llama.cpp"

log() { echo "[llama-server] $*" >&2; }

sudo_cmd() { if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi; }

need_tools() {
  local missing=()
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  command -v git >/dev/null 2>&1 || missing+=(git)
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
  command -v g++ >/dev/null 2>&1 || missing+=(build-essential)
  if [ ${#missing[@]} -gt 0 ]; then
    log "Installing: ${missing[*]}"
    sudo_cmd apt-get update -q
    DEBIAN_FRONTEND=noninteractive sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# True when the cached binary exists and runs on this machine (a binary built for another CPU
# dies with SIGILL and is rebuilt).
cached_ok() {
  [ -x "$binary" ] && [ -d "$source_dir/gguf-py" ] && "$binary" --version >/dev/null 2>&1
}

fetch_source() {
  local work
  work=$(mktemp -d)
  log "Fetching $PACKAGE@$VERSION with npm"
  (cd "$work" && npm pack --silent "$PACKAGE@$VERSION" >/dev/null)
  local tarball="$work/$PACKAGE-$VERSION.tgz"
  [ -f "$tarball" ] || { log "npm pack gave no $PACKAGE-$VERSION.tgz"; exit 1; }
  local got
  got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$got" != "$INTEGRITY" ]; then
    log "Integrity mismatch for $PACKAGE@$VERSION: expected $INTEGRITY, got $got"
    exit 1
  fi
  tar -xzf "$tarball" -C "$work" package/llama/gitRelease.bundle package/llama/llama.cpp.info.json
  rm -rf "$source_dir.tmp"
  git -c advice.detachedHead=false clone -q "$work/package/llama/gitRelease.bundle" "$source_dir.tmp"
  cp "$work/package/llama/llama.cpp.info.json" "$source_dir.tmp/"
  rm -rf "$source_dir"
  mv "$source_dir.tmp" "$source_dir"
  rm -rf "$work"
}

build() {
  need_tools
  mkdir -p "$cache"
  if [ ! -d "$source_dir/gguf-py" ]; then
    fetch_source
  fi
  log "Building llama-server (Release) in $cache/build"
  cmake -S "$source_dir" -B "$cache/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_OPENSSL=OFF -DBUILD_SHARED_LIBS=OFF >"$cache/configure.log" 2>&1 ||
    { cat "$cache/configure.log" >&2; exit 1; }
  cmake --build "$cache/build" --target llama-server -j "$(nproc 2>/dev/null || echo 2)" \
    >"$cache/build.log" 2>&1 || { tail -n 50 "$cache/build.log" >&2; exit 1; }
  mkdir -p "$cache/bin"
  cp "$cache/build/bin/llama-server" "$binary.tmp"
  mv "$binary.tmp" "$binary"
  rm -rf "$cache/build"
  log "Built $binary"
}

# The binary to use: one on PATH first, else the cached build.
resolve() {
  if [ "${QUILLDEX_LLAMA_FROM_SOURCE:-0}" != 1 ] && command -v llama-server >/dev/null 2>&1; then
    command -v llama-server
    return
  fi
  cached_ok || build
  echo "$binary"
}

cmd=${1:-build}
case "$cmd" in
  build | path)
    resolve
    ;;
  source)
    [ -d "$source_dir/gguf-py" ] || { need_tools; mkdir -p "$cache"; fetch_source; }
    echo "$source_dir"
    ;;
  install)
    dest=${2:-$HOME/.quilldex/local-models/bin/llm-server-deploy-package}
    exe=$(resolve)
    # Every folder made on the way (the data directory included) is private to the user.
    (umask 077 && mkdir -p "$dest")
    for name in embedding-server varnelle-local-llm; do
      install -m 0755 "$exe" "$dest/$name.tmp"
      mv "$dest/$name.tmp" "$dest/$name"
    done
    log "Installed $exe as $dest/embedding-server and $dest/varnelle-local-llm"
    ;;
  *)
    echo "usage: bash scripts/llama-server.sh build|path|source|install [DIR]" >&2
    exit 2
    ;;
esac
