#!/usr/bin/env bash
# Makes sure clang-tidy and its parallel driver run-clang-tidy are present for make tidy. As
# root it installs Debian's clang-tidy when they are missing; otherwise it stops with a message.
set -u
have_tidy() { command -v clang-tidy >/dev/null 2>&1 && command -v run-clang-tidy >/dev/null 2>&1; }
have_tidy && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "clang-tidy is missing: installing Debian's clang-tidy" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q clang-tidy >/dev/null 2>&1 \
    || { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q clang-tidy >/dev/null; } \
    || { echo "error: could not install clang-tidy with apt-get" >&2; exit 1; }
  have_tidy && exit 0
fi
echo "error: clang-tidy (with run-clang-tidy) is required for make tidy." >&2
echo "Install it, for example with 'sudo apt-get install clang-tidy', and run the command again." >&2
exit 1
