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
  aria2 curl gdb
  libssl-dev  # the launcher's file digests (libcrypto) and the patch benchmarks' OpenSSL peer
  libicu-dev  # the patch client's comparison of list names (Unicode normalisation, full case folding)
  exfat-fuse exfatprogs  # an installation on a file system that ignores letter case, for the patch client's name tests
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

# Whether the display the environment names accepts a connection: Wayland's
# socket (WAYLAND_DISPLAY, relative to XDG_RUNTIME_DIR) or the X server of
# DISPLAY ("[host]:n[.screen]": the local socket, or TCP port 6000 + n).
# Prints why not and fails when none answers.
eld_display_answers() {
  /usr/bin/python3 - <<'PY'
import os, re, socket, sys

def reach(family, address):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(3)
        s.connect(address)

wayland = os.environ.get("WAYLAND_DISPLAY", "")
x = os.environ.get("DISPLAY", "")
problems = []
if wayland:
    path = wayland if wayland.startswith("/") else os.path.join(os.environ.get("XDG_RUNTIME_DIR", ""), wayland)
    try:
        reach(socket.AF_UNIX, path)
        sys.exit(0)
    except OSError as e:
        problems.append(f"WAYLAND_DISPLAY={wayland} does not answer ({e.strerror or e})")
if x:
    m = re.fullmatch(r"(.*):(\d+)(\.\d+)?", x)
    if not m:
        problems.append(f"DISPLAY={x} is not of the form [host]:number")
    else:
        host, number = m.group(1), int(m.group(2))
        tries = []
        if host in ("", "unix"):
            path = f"/tmp/.X11-unix/X{number}"
            tries = [(socket.AF_UNIX, "\0" + path), (socket.AF_UNIX, path)]
        else:
            tries = [(socket.AF_INET, (host, 6000 + number))]
        error = None
        for family, address in tries:
            try:
                reach(family, address)
                sys.exit(0)
            except OSError as e:
                error = e
        problems.append(f"DISPLAY={x} names no X server that answers ({error.strerror or error})")
print("; ".join(problems))
sys.exit(1)
PY
}
