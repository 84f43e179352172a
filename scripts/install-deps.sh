#!/usr/bin/env bash
# Installs the Debian packages the build, the tools and the tests need. Idempotent: packages that
# are already installed are left alone, and apt is not touched when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake g++-multilib          # native and -m32 builds
  g++-mingw-w64-i686 binutils-mingw-w64-i686  # the 32-bit Windows deliverable and its checks
  qemu-user                                   # runs the i386 tests on an x86_64 kernel
  googletest libbenchmark-dev                 # tests (built from source per target), benchmarks
  libsndfile1-dev libcli11-dev nlohmann-json3-dev gnuplot-nox libfftw3-dev  # qvhost
  libstk-dev jq                               # benchmark peer; bench/compare.sh
  clang-format
  zip unzip                                   # the release archive and its test
  clang-14 libfuzzer-14-dev libclang-rt-14-dev llvm-14  # fuzz preset (llvm-14: symbolizer)
)

# The 32-bit build runs qvhost on the Windows DLL and needs its libraries for i386 (multiarch).
i386_packages=(libsndfile1-dev:i386 libfftw3-dev:i386)

# The LV2 bundle (lv2-dev: its headers and schemas) and the real LV2 hosts its tests run it in.
# jackd1, not jackd2: jackd2 would remove libstk-dev, which the benchmark needs.
lv2_test_packages=(lv2-dev lilv-utils lv2file ecasound jalv jackd1 libjack-dev sordi)
# Debian's LV2 delay plug-ins, the peers of bench/lv2_peers.sh (the benchmark only).
lv2_bench_packages=(swh-lv2 mda-lv2 calf-plugins lsp-plugins-lv2)

missing=()
for p in "${packages[@]}" "${lv2_test_packages[@]}" "${lv2_bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

for p in "${i386_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ ${#i386_packages[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
