# Shared by ./test and ./run: packages, build, Wine prefix, display.
# shellcheck shell=bash

FX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FX_JOBS=${FX_JOBS:-$(nproc)}
FX_BUILD=${FX_BUILD_DIR:-$FX_ROOT/build}
case "$FX_BUILD" in /*) ;; *) FX_BUILD=$PWD/$FX_BUILD ;; esac
export FX_WINEPREFIX=$FX_BUILD/wineprefix
export WINEPREFIX=$FX_WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export LANG=${FX_LANG:-en_US.UTF-8}

# Everything the scripts and tests use (tests/packages checks it): apt-get leaves out recommended
# packages, so those are named too (pymodbus's serial server needs python3-serial and
# python3-serial-asyncio, which python3-pymodbus only recommends). nsis makes the installer.
FX_PACKAGES=(
  cmake ninja-build g++-mingw-w64-x86-64 mingw-w64-tools libwine-dev
  wine wine64 xvfb xauth fonts-wine googletest
  socat python3 python3-pymodbus python3-serial python3-serial-asyncio
  imagemagick nsis util-linux
  clang-14 libclang-rt-14-dev llvm-14
  libmodbus-dev
)

. "$FX_ROOT/tools/xvfb.sh"

fx_log() { printf '== %s\n' "$*"; }

fx_install_deps() {
  local missing=() p
  for p in "${FX_PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "missing packages (run as root or install sudo): ${missing[*]}" >&2; return 1; }
    sudo=(sudo)
  fi
  fx_log "installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

fx_build() {
  if [ ! -f "$FX_BUILD/CMakeCache.txt" ]; then
    fx_log "configuring $FX_BUILD"
    cmake -S "$FX_ROOT" -B "$FX_BUILD" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$FX_ROOT/cmake/mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  fx_log "building"
  if ! cmake --build "$FX_BUILD" -- -j"$FX_JOBS" >"$FX_BUILD/build.log" 2>&1; then
    grep -v '^\[' "$FX_BUILD/build.log" | head -n 200
    return 1
  fi
}

# The native fuzz targets (tests/fuzz), built with the host clang in a folder of their own.
FX_FUZZ_BUILD=$FX_BUILD/fuzz
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fx_build_fuzz() {
  mkdir -p "$FX_FUZZ_BUILD"
  if [ ! -f "$FX_FUZZ_BUILD/CMakeCache.txt" ]; then
    fx_log "configuring $FX_FUZZ_BUILD"
    if ! cmake -S "$FX_ROOT/tests/fuzz" -B "$FX_FUZZ_BUILD" -G Ninja \
      -DCMAKE_CXX_COMPILER=clang++-14 >"$FX_FUZZ_BUILD/configure.log" 2>&1; then
      cat "$FX_FUZZ_BUILD/configure.log"
      return 1
    fi
  fi
  fx_log "building the fuzz targets"
  if ! cmake --build "$FX_FUZZ_BUILD" -- -j"$FX_JOBS" >"$FX_FUZZ_BUILD/build.log" 2>&1; then
    grep -v '^\[' "$FX_FUZZ_BUILD/build.log" | head -n 200
    return 1
  fi
}

# A display for windows: the caller's, or an Xvfb of our own.
FX_XVFB_PID=
fx_start_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  fx_xvfb_start
  FX_XVFB_PID=$FX_XVFB_STARTED_PID
  export DISPLAY=$FX_XVFB_STARTED_DISPLAY
}

fx_stop_display() {
  [ -n "$FX_XVFB_PID" ] && kill "$FX_XVFB_PID" 2>/dev/null
  FX_XVFB_PID=
}

# The build's private prefix, made once; the per-run steps are idempotent.
fx_prefix_ready() {
  if [ ! -f "$FX_WINEPREFIX/system.reg" ]; then
    fx_log "creating Wine prefix $FX_WINEPREFIX"
    mkdir -p "$FX_WINEPREFIX"
    wineboot -i >/dev/null 2>&1 </dev/null
    wineserver -w
  fi
  local hook
  for hook in "$FX_ROOT"/tools/prefix.d/*.sh; do
    [ -f "$hook" ] && . "$hook"
  done
  return 0
}

# Keeps one wineserver up for the run so that test processes start fast.
fx_wine_start() {
  # The prefix steps leave a server that ends a few seconds after them: replace it.
  fx_wine_stop
  /usr/lib/wine/wineserver64 -p >/dev/null 2>&1 </dev/null 9>&- || true
  # Wine's desktop, started here with no output of a test, stays up until fx_wine_stop.
  local keeper=$FX_BUILD/tools/desktop_keeper/fx_desktop_keeper.exe
  [ -f "$keeper" ] && { wine "$keeper" </dev/null >/dev/null 2>&1 9>&- & }
  wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
}

# True when a program of that name (ferrox.exe, say) runs in the build's prefix.
fx_prefix_runs() {
  local pid
  for pid in $(pgrep -f "$1" 2>/dev/null); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$FX_WINEPREFIX" && return 0
  done
  return 1
}

fx_wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}

# One command at a time per build folder, until it exits: another one would relink programs under
# the running tests, kill their wineserver and move Wine's desktop to a display of its own. The
# programs that ./run starts only need the prefix to stay as it is, so ./run holds the lock shared
# (fx_prepare shared): ./run and ./run calibro run beside each other, and ./test waits for both.
# Building takes a lock of its own for as long as it runs. The lock's descriptor (9) is closed for
# the programs that may outlive the command.
fx_lock_build() {
  local mode=-x
  [ "${1:-}" = shared ] && mode=-s
  mkdir -p "$FX_BUILD"
  exec 9>"$FX_BUILD/.session.lock"
  if ! flock -n "$mode" 9; then
    fx_log "waiting for the other ./test, ./run or tools command that uses $FX_BUILD"
    flock "$mode" 9
  fi
}

# What every command needs before it runs a program: packages and a current build.
fx_prepare() {
  fx_install_deps || { echo "package installation failed" >&2; exit 1; }
  fx_lock_build "${1:-}"
  exec 8>"$FX_BUILD/.build.lock"
  flock 8
  fx_build || { echo "build failed" >&2; exit 1; }
  exec 8>&-
}

# The display of a program that already runs in the build's prefix (Wine's desktop lives there),
# or nothing.
fx_prefix_display() {
  local pid display
  for pid in $(pgrep -f '\.exe' 2>/dev/null); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$FX_WINEPREFIX" || continue
    display=$(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | sed -n 's/^DISPLAY=//p' | head -n1)
    [ -n "$display" ] && { echo "$display"; return 0; }
  done
  return 0
}

# From a ctest log: the numbers of the tests that failed, one per line, and of those that failed
# without running: in under 0.1 s and without a line of output. Now and then, with many
# processes starting at once, Wine ends a new one at once with exit code 1 and no output.
fx_failed_tests() {
  sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*\([0-9][0-9]*\) - .*/\1/p' "$1" | sort -n
}
fx_unstarted_tests() {
  awk 'found && /^$/ { print found } { found = "" }
       match($0, /Test +#[0-9]+: .*\*\*\*Failed +0\.0[0-9] sec$/) {
         found = $0; sub(/^.*Test +#/, "", found); sub(/:.*$/, "", found) }' "$1" | sort -n
}

# A display, the prefix and one long-running wineserver, all stopped when the caller exits.
fx_session_start() {
  fx_start_display
  trap 'fx_wine_stop; fx_stop_display' EXIT
  fx_prefix_ready
  fx_wine_start
}
