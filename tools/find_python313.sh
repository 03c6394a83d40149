#!/usr/bin/env bash
# Prints the path of a working Python 3.13 interpreter: python3.13 on PATH first, then
# pyenv's versions, then the usual system places. A candidate counts only after it runs
# (a pyenv shim can exist and still fail). Exits 1 with a message when none is found.
set -u

check() {
  local exe
  exe=$("$1" -c 'import sys; print(sys.executable if sys.version_info[:2] == (3, 13) else "")' 2>/dev/null) || return 1
  [ -n "$exe" ] || return 1
  printf '%s\n' "$exe"
}

candidates=(python3.13 python3)
roots=()
[ -n "${PYENV_ROOT:-}" ] && roots+=("$PYENV_ROOT")
command -v pyenv >/dev/null 2>&1 && roots+=("$(pyenv root 2>/dev/null)")
roots+=("$HOME/.pyenv")
for root in "${roots[@]}"; do
  for exe in "$root"/versions/3.13*/bin/python3.13; do
    [ -x "$exe" ] && candidates+=("$exe")
  done
done
candidates+=(/usr/local/bin/python3.13 /usr/bin/python3.13)

for c in "${candidates[@]}"; do
  check "$c" && exit 0
done
echo "error: Python 3.13 was not found (tried python3.13 on PATH, pyenv versions 3.13.*, /usr/local/bin and /usr/bin)." >&2
echo "Install Python 3.13 (for example 'pyenv install 3.13') and run the command again." >&2
exit 1
