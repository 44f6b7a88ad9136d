# Shared by the run and test commands: package set-up and the build folder.
# Sourced, not run.

ELD_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ELD_JOBS="$(nproc 2>/dev/null || echo 2)"

# Every package the build, the tests and the test operator use, all from Debian.
ELD_PACKAGES=(
  g++ cmake ninja-build pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libcurl4-openssl-dev libtomcrypt-dev libtommath-dev libdw1
  libsqlite3-dev liblmdb-dev
  qtbase5-dev qttools5-dev qttools5-dev-tools libqt5webkit5-dev
  python3 python3-cryptography fonts-dejavu-core
  aria2 curl
)

# Installs whatever is missing; quiet and quick when everything is present.
eld_install_packages() {
  local missing=()
  local pkg
  for pkg in "${ELD_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Configures (once) and builds one configuration under build/<name>.
# eld_build <name> <target> [cmake options...]
eld_build() {
  local name="$1" target="$2"
  shift 2
  local dir="$ELD_ROOT/build/$name"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ELD_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  else
    cmake "$dir" "$@" >/dev/null
  fi
  cmake --build "$dir" --target "$target" -- -l "$ELD_JOBS"
}
