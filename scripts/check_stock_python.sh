#!/usr/bin/env bash
# Checks that the README's `make demo` works on a clean clone with only the system's folders on
# PATH, so with the system's own python3 (on Debian 12 an externally managed one) rather than a
# user's Python such as pyenv's. Clones the committed tree (HEAD, or the commit given) into a
# temporary folder, runs `make demo` there in an environment holding only PATH, HOME (for the
# user's pip configuration) and the build settings below, checks that the set-up's virtual
# environment was made from that python3 and holds what the test run imports, and removes the
# clone. Exits non-zero when any step fails.
#
# Usage: scripts/check_stock_python.sh [<commit>]
#        JOBS, CMAKE_C_COMPILER_LAUNCHER and CMAKE_CXX_COMPILER_LAUNCHER (ccache) are passed on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=${1:-HEAD}
system_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

stock_python=$(PATH=$system_path command -v python3) || {
  echo "check: no python3 in $system_path" >&2
  exit 1
}
echo "check: python3 with only the system's folders on PATH: $stock_python" \
  "($("$stock_python" -c 'import sys, sysconfig, os; print(sys.version.split()[0], "externally managed" if os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")) else "not externally managed")'))"

clone=$(mktemp -d)
trap 'rm -rf "$clone"' EXIT
git clone --quiet --no-checkout "$root" "$clone"
git -C "$clone" checkout --quiet "$(git -C "$root" rev-parse "$commit")"

settings=(PATH="$system_path" HOME="$HOME")
for name in JOBS CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER; do
  if [ -n "${!name:-}" ]; then
    settings+=("$name=${!name}")
  fi
done
(cd "$clone" && env -i "${settings[@]}" bash -c 'make demo')

venv_python=$clone/.venv/bin/python
made_from=$("$venv_python" -c 'import sys; print(sys._base_executable)')
if [ "$(realpath "$made_from")" != "$(realpath "$stock_python")" ]; then
  echo "check: the virtual environment was made from $made_from, not $stock_python" >&2
  exit 1
fi
env -i PATH="$system_path" "$venv_python" -c 'import numpy, pytest, redis, cryptography, torch, sentence_transformers'
echo "check: make demo passed on a clean clone with $stock_python"
