#!/usr/bin/env bash
# Installs the Debian packages the project needs, in groups:
#
#   main   the native tool and module, the win32 module and its archive (scripts/main.sh)
#   test   what the test suites add: the 32-bit build and its emulator, the fuzzing toolchain,
#          the format and release checks (scripts/test-all.sh installs main and test)
#   web    the browser format and its tests: emscripten, chromium (driven headless by the
#          tests), node and npm (scripts/build-web.sh; scripts/test-all.sh installs it too)
#   bench  the peers that the benchmark scripts compare against (not needed by any test)
#   all    main, test, web and bench
#
# usage: scripts/install-deps.sh [GROUP ...]   (default: main test)
#
# Idempotent: packages that are already installed are left alone, and apt is not touched when
# nothing is missing.
set -euo pipefail

main_packages=(
  build-essential cmake                       # native build
  g++-mingw-w64-i686 binutils-mingw-w64-i686  # the 32-bit Windows deliverable and its checks
  googletest libbenchmark-dev libstk-dev      # the native tree's test and benchmark targets
  libsndfile1-dev libcli11-dev nlohmann-json3-dev libfftw3-dev gnuplot-nox  # qvhost
  libogg-dev libmpg123-dev                    # qvhost: cut Ogg files, quiet MP3 decoding
  zip                                         # the release archive
  lv2-dev                                     # the LV2 bundle's headers (and its Turtle schemas)
  liblilv-dev                                 # bench/lv2_studio reads the bundle's ports with lilv
)

test_packages=(
  g++-multilib qemu-user                      # -m32 builds, run under qemu-i386
  jq                                          # bench/compare.sh and its smoke test
  libxml2-utils                               # xmllint: the validator's JUnit XML is well-formed
  clang-format clang-tidy unzip               # the format and function-size checks; the archive test
  clang-14 libfuzzer-14-dev libclang-rt-14-dev llvm-14  # fuzz preset (llvm-14: symbolizer)
  nodejs                                      # the page server's tests, in the native suite too
)
# The 32-bit build runs qvhost on the Windows DLL and needs its libraries for i386 (multiarch).
test_i386_packages=(libsndfile1-dev:i386 libfftw3-dev:i386 libogg-dev:i386 libmpg123-dev:i386)
# The real LV2 hosts the LV2 tests run the bundle in, and the JACK client of the live test.
# jackd1, not jackd2: jackd2 would remove libstk-dev, which the benchmark needs. valgrind
# watches the adapter's reactivation (the sanitizer builds do not build the LV2 bundle).
# ardour: Ardour 7 headless (ardour7-lua), with gdb to see which thread runs the plug-in's
# worker; like everything here without recommends (ardour's, ardour-video-timeline, would add
# some 58 video packages that no test uses).
lv2_test_packages=(lilv-utils lv2file ecasound jalv jackd1 libjack-dev sordi valgrind ardour gdb)

# The browser build (emscripten, whose prebuilt system libraries the wasm preset uses), the
# browser the tests drive, and node for the build's tools and the tests. npm comes with some
# node packages (NodeSource's); Debian's own is added only where no npm is found.
web_packages=(emscripten chromium nodejs)
command -v npm >/dev/null 2>&1 || web_packages+=(npm)

bench_packages=()
# Debian's LV2 delay plug-ins, the peers of bench/lv2_peers.sh.
lv2_bench_packages=(swh-lv2 mda-lv2 calf-plugins lsp-plugins-lv2)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(main test)
wanted=()
for g in "${groups[@]}"; do
  case "$g" in
    main) wanted+=("${main_packages[@]}") ;;
    test) wanted+=("${test_packages[@]}" "${test_i386_packages[@]}" "${lv2_test_packages[@]}") ;;
    web) wanted+=("${web_packages[@]}") ;;
    bench) wanted+=(${bench_packages[@]+"${bench_packages[@]}"} "${lv2_bench_packages[@]}") ;;
    all) wanted+=("${main_packages[@]}" "${test_packages[@]}" "${test_i386_packages[@]}"
                  "${lv2_test_packages[@]}" "${web_packages[@]}" ${bench_packages[@]+"${bench_packages[@]}"}
                  "${lv2_bench_packages[@]}") ;;
    *) echo "usage: $0 [main|test|web|bench|all ...]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps (${groups[*]}): all packages present"
  exit 0
fi

echo "install-deps (${groups[*]}): installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' &&
  ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
