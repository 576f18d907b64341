# Shared by the project's scripts: installs what the build needs, configures and builds
# one tree.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libyaml-cpp-dev libcli11-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev python3 curl
  dpkg-dev systemd haproxy openssl lintian
  prometheus-cpp-dev prometheus
)

ensure_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The release suite of scripts/test: build type, then every option it depends on. Each
# script states all of its options on every configure, so that a cache another script
# left in the tree cannot change what is built. scripts/run configures build/release
# with this same list (and builds only the server), so the two share one tree.
RELEASE_SUITE=(
  Release
  -DBRIMWICK_TESTS=ON -DBRIMWICK_OPS_TESTS=ON -DBRIMWICK_BENCHMARKS=ON
  -DBRIMWICK_SANITIZE= -DBRIMWICK_FUZZ=OFF
)

# configure_tree DIR BUILD_TYPE [cmake args...]: configures only, builds nothing.
configure_tree() {
  local dir=$1 type=$2
  shift 2
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
}

# build_tree [--target NAME] DIR BUILD_TYPE [cmake args...]: configures DIR, then builds
# everything in it, or only the target NAME.
build_tree() {
  local target=()
  if [ "$1" = --target ]; then
    target=(--target "$2")
    shift 2
  fi
  local dir=$1
  configure_tree "$@"
  # Beast translation units need close to 1 GB of compiler memory each. -j is nproc by
  # default; BRIMWICK_JOBS=2 (two Beast units at once) fits on any machine.
  cmake --build "$dir" -j "${BRIMWICK_JOBS:-$(nproc)}" "${target[@]}"
}
