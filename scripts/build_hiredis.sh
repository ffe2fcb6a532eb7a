#!/usr/bin/env bash
# Builds hiredis 1.x with its TLS library (hiredis_ssl) into .deps/hiredis, statically and with
# position-independent code, from the source package of the Debian release after this one.
# The mirror is the one this machine's apt already uses; nothing else is contacted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix="$root/.deps/hiredis"
if [ -f "$prefix/include/hiredis/hiredis_ssl.h" ] && ls "$prefix"/lib*/libhiredis_ssl.a >/dev/null 2>&1; then
  exit 0
fi

# Reuse the configured Debian mirror, with the next release's source suite, in a private apt tree.
mirror=$(grep -hE '^(URIs:|deb )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null \
         | grep -v security | head -n 1 | sed -E 's/^URIs:[[:space:]]*//; s/^deb (\[[^]]*\] )?//; s/[[:space:]].*$//' || true)
[ -n "$mirror" ] || { echo "no Debian mirror configured for apt" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/sources.list.d"
echo "deb-src [trusted=yes] $mirror trixie main" > "$work/apt/sources.list"
apt_opts=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts="$work/apt/sources.list.d"
          -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache" -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update -qq
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only -qq hiredis)
tarball=$(ls "$work"/hiredis_*.orig.tar.* | head -n 1)
mkdir -p "$work/src"
tar -xf "$tarball" -C "$work/src" --strip-components=1

cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -DENABLE_SSL=ON -DDISABLE_TESTS=ON -DBUILD_SHARED_LIBS=OFF \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null
cmake --build "$work/build" >/dev/null
cmake --install "$work/build" >/dev/null
echo "hiredis with TLS installed in $prefix"
