#!/usr/bin/env bash
# Makes sure clang-tidy and its parallel driver run-clang-tidy are present for make tidy. As
# root it installs Debian's clang-tidy when they are missing; otherwise it stops with a message.
set -u
have_tidy() { command -v clang-tidy >/dev/null 2>&1 && command -v run-clang-tidy >/dev/null 2>&1; }
source "$(dirname "$0")/apt_package.sh"
ensure_apt_package clang-tidy clang-tidy "for make tidy" have_tidy
