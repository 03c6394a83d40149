#!/usr/bin/env bash
# Makes sure GoogleTest's development files are present for the C++ tests. As root it
# installs Debian's libgtest-dev when they are missing; otherwise it stops with a message.
set -u
have_gtest() {
  for d in /usr/lib/x86_64-linux-gnu /usr/lib/aarch64-linux-gnu /usr/lib /usr/local/lib /usr/lib64; do
    [ -e "$d/libgtest.a" ] || [ -e "$d/libgtest.so" ] || continue
    [ -e /usr/include/gtest/gtest.h ] || [ -e /usr/local/include/gtest/gtest.h ] || continue
    return 0
  done
  return 1
}
have_gtest && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "GoogleTest is missing: installing Debian's libgtest-dev" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q libgtest-dev >/dev/null 2>&1 \
    || { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q libgtest-dev >/dev/null; } \
    || { echo "error: could not install libgtest-dev with apt-get" >&2; exit 1; }
  have_gtest && exit 0
fi
echo "error: GoogleTest (libgtest-dev) is required for the C++ tests." >&2
echo "Install it, for example with 'sudo apt-get install libgtest-dev', and run the command again." >&2
exit 1
