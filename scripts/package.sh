#!/usr/bin/env bash
# Builds the Debian package of the node from a release build:
# build/package/vumo-node_<version>_<arch>.deb with the binary in /usr/bin, the sample
# configuration, the README, the copyright and the changelog in /usr/share/doc/vumo-node,
# a manual page, and Depends worked out by dpkg-shlibdeps from what the binary links. The
# package has no maintainer scripts: installing it starts nothing (`vumo-node setup`
# prepares the service).
# Checks the result with lintian and fails on any error it reports.
# Usage: scripts/package.sh [release-build-dir]   (default build/release; built if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${1:-build/release}
umask 022

bash scripts/install-deps.sh
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUMO_TESTS=OFF >/dev/null
fi
if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"; then
  echo "package: $build is not a Release build" >&2
  exit 1
fi
ninja -C "$build" -j"$(nproc)" vumo-node | tail -n 1

bin=$repo/$build/apps/node/cmd/node/vumo-node
version=$("$bin" version)
arch=$(dpkg --print-architecture)
name=vumo-node_${version}_${arch}
out=$repo/build/package
rm -f "$out/$name.deb"
mkdir -p "$out"
# The tree is staged where dpkg-shlibdeps expects a package's files: debian/<package> of
# a source tree whose debian/control names the package (a throwaway one is enough).
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
stage=$tmp/debian/vumo-node
doc=$stage/usr/share/doc/vumo-node
mkdir -p "$stage"
printf 'Source: vumo-node\n\nPackage: vumo-node\nArchitecture: any\n' >"$tmp/debian/control"

install -D -m 0755 "$bin" "$stage/usr/bin/vumo-node"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$stage/usr/bin/vumo-node"
install -D -m 0644 README.md "$doc/README.md"
install -m 0644 configs/node.yaml "$doc/node.yaml"
install -m 0644 packaging/debian/copyright "$doc/copyright"
gzip -9n -c packaging/debian/changelog >"$doc/changelog.gz"
mkdir -p "$stage/usr/share/man/man1"
gzip -9n -c packaging/debian/vumo-node.1 >"$stage/usr/share/man/man1/vumo-node.1.gz"
chmod 0644 "$doc/changelog.gz" "$stage/usr/share/man/man1/vumo-node.1.gz"

mkdir -m 0755 "$stage/DEBIAN"  # also how dpkg-shlibdeps finds the package's root
depends=$(cd "$tmp" && dpkg-shlibdeps -O "$stage/usr/bin/vumo-node" | sed -n 's/^shlibs:Depends=//p')
if [ -z "$depends" ]; then
  echo "package: dpkg-shlibdeps found no dependencies" >&2
  exit 1
fi
# libcurl is opened at the first HTTP request, not linked, so dpkg-shlibdeps cannot see it.
depends="$depends, libcurl4 (>= 7.88)"
installed_size=$(du -sk --apparent-size --exclude=DEBIAN "$stage" | cut -f1)

sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@DEPENDS@|$depends|" \
  -e "s|@INSTALLED_SIZE@|$installed_size|" packaging/debian/control.in >"$stage/DEBIAN/control"
chmod 0644 "$stage/DEBIAN/control"
dpkg-deb --root-owner-group --build "$stage" "$out/$name.deb" >/dev/null

lintian --fail-on error "$out/$name.deb"
echo "$out/$name.deb"
