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
source "$(dirname "$0")/apt_package.sh"
ensure_apt_package libgtest-dev GoogleTest "for the C++ tests" have_gtest
