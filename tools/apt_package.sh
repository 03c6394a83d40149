# Sourced by the ensure_*.sh scripts. ensure_apt_package PACKAGE WHAT PURPOSE CHECK runs the
# command CHECK; when it fails and this runs as root with apt-get, installs Debian's PACKAGE and
# runs CHECK again. When WHAT is still missing it stops, saying what it is needed for.
ensure_apt_package() {
  local package=$1 what=$2 purpose=$3 check=$4
  "$check" && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "$what is missing: installing Debian's $package" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q "$package" >/dev/null 2>&1 \
      || { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q "$package" >/dev/null; } \
      || { echo "error: could not install $package with apt-get" >&2; exit 1; }
    "$check" && return 0
  fi
  echo "error: $what ($package) is required $purpose." >&2
  echo "Install it, for example with 'sudo apt-get install $package', and run the command again." >&2
  exit 1
}
