#!/usr/bin/env bash
# Prints the path of a clang++ that can build a libFuzzer target under AddressSanitizer and
# UBSan. As root it installs Debian's clang and its sanitizer runtimes (libclang-rt-dev) when
# no such compiler is found; otherwise it stops with a message.
set -u
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
  'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' \
  >"$probe_dir/probe.cpp"

# The compiler must link libFuzzer's and the sanitizers' runtimes, not only parse the flags.
find_clang() {
  local cxx
  for cxx in clang++ clang++-21 clang++-20 clang++-19 clang++-18 clang++-17 clang++-16 \
             clang++-15 clang++-14; do
    command -v "$cxx" >/dev/null 2>&1 || continue
    if "$cxx" -std=c++20 -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" \
         -o "$probe_dir/probe" >/dev/null 2>&1; then
      command -v "$cxx"
      return 0
    fi
  done
  return 1
}

find_clang && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "clang with libFuzzer is missing: installing Debian's clang and libclang-rt-dev" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q clang libclang-rt-dev >/dev/null 2>&1 \
    || { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q clang libclang-rt-dev >/dev/null; } \
    || { echo "error: could not install clang and libclang-rt-dev with apt-get" >&2; exit 1; }
  find_clang && exit 0
fi
echo "error: the fuzz target needs clang with libFuzzer and the sanitizer runtimes." >&2
echo "Install them, for example with 'sudo apt-get install clang libclang-rt-dev', and run the command again." >&2
exit 1
