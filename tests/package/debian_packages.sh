#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The Debian packages as packaging/debian/make-debs.sh makes them: lintian finds no error and
# no warning; the runtime packages are named after their sonames, hold the libraries in the
# multiarch folder, run ldconfig by trigger and have no maintainer scripts, and their symbols
# files list every export; every binary is built with relro, bindnow and fortify; copyright
# and changelogs as Debian ships them; pkg-config on the unpacked development package gives
# the libraries alone.
#   debian_packages.sh SOURCE-DIR [TOOLCHAIN-FILE]
# (with a toolchain file: the packages of that cross-build, for the architecture it names)
source=$1 toolchain=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

command -v lintian >/dev/null || { echo "FAILED: lintian is not installed (sh scripts/setup.sh test)"; exit 1; }
sh "$source/packaging/debian/make-debs.sh" "$source" "$work/debs" $toolchain >"$work/make.out" 2>&1 ||
  { cat "$work/make.out"; echo "FAILED: make-debs.sh"; exit 1; }
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
if [ -n "$toolchain" ]; then
  arch=$(sed -n 's/^set(TIVOLAN_QUENLINK_DEBIAN_ARCH \([a-z0-9]*\)).*/\1/p' "$toolchain")
fi
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
gnu_type=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
lib=usr/lib/$multiarch
deb() { ls "$work"/debs/"$1"_*.deb; }
for package in libquenlink1 libtivolan1 libtivolan-quenlink-dev tivolan-quenlink-tools; do
  [ -f "$(deb $package)" ] || { echo "FAILED: no package $package"; exit 1; }
  [ "$(dpkg-deb -f "$(deb $package)" Architecture)" = "$arch" ] || fail "$package is not for $arch"
done
# the processor of that architecture, as file names it
machine=$(case $arch in arm64) echo "ARM aarch64" ;; amd64) echo "x86-64" ;; esac)

# Lintian run as root says so on stderr; its verdict is its exit code and its tags.
lintian --pedantic --fail-on error,warning "$work"/debs/*.deb >"$work/lintian.out" 2>"$work/lintian.err" ||
  fail "lintian: $(cat "$work/lintian.out")"
grep -E "^[EW]:" "$work/lintian.out" && fail "lintian tags"

root=$work/root
for file in "$work"/debs/*.deb; do dpkg-deb -x "$file" "$root"; done
for name in quenlink tivolan; do
  package=lib${name}1 control=$work/$name.control
  mkdir -p "$control"
  dpkg-deb -e "$(deb $package)" "$control"
  [ "$(cat "$control/triggers")" = "activate-noawait ldconfig" ] || fail "$package: triggers"
  ls "$control" | grep -Eq '^(pre|post)(inst|rm)$' && fail "$package has maintainer scripts"
  [ -L "$root/$lib/lib$name.so.1" ] && [ -f "$root/$lib/lib$name.so.1.0.0" ] || fail "$package: not in /$lib"
  dpkg-deb -c "$(deb $package)" | grep -q "lib$name.so " && fail "$package holds the development link"
  exports=$source/net/quenlink.exports
  [ $name = tivolan ] && exports=$source/disk/tivolan.exports
  for symbol in $(grep '^[A-Za-z_]' "$exports"); do
    grep -q "^ $symbol@Base 1.0.0$" "$control/symbols" || fail "$package: symbols lacks $symbol"
  done
  head -n 1 "$control/symbols" | grep -q "^lib$name.so.1 $package #MINVER#$" || fail "$package: symbols header"
done
dpkg-deb -f "$(deb libtivolan1)" Depends | grep -q "libfdisk1" || fail "libtivolan1 does not depend on libfdisk1"
dpkg-deb -f "$(deb tivolan-quenlink-tools)" Depends | grep -q "libquenlink1 (= " ||
  fail "the tools do not depend on the library they load"
for file in quenlink.h tivolan.h; do [ -f "$root/usr/include/$file" ] || fail "no /usr/include/$file"; done
[ -L "$root/$lib/libtivolan.so" ] && [ -f "$root/$lib/cmake/Tivolan/TivolanConfig.cmake" ] || fail "the -dev files"
for page in quenlink_host tivolan_host demo_host; do
  [ -f "$root/usr/share/man/man1/$page.1.gz" ] || fail "no man page for $page"
done

for package in libquenlink1 libtivolan1 libtivolan-quenlink-dev tivolan-quenlink-tools; do
  doc=$root/usr/share/doc/$package
  head -n 1 "$doc/copyright" | grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$" ||
    fail "$package: copyright is not machine-readable"
  grep -q "^License: Apache-2.0$" "$doc/copyright" || fail "$package: copyright license"
  # gzip -9n: no file name, no time stamp, the best compression.
  [ "$(od -An -tx1 -j3 -N6 "$doc/changelog.Debian.gz" | tr -d ' \n')" = "000000000002" ] ||
    fail "$package: changelog.Debian.gz is not gzip -9n"
  zcat "$doc/changelog.Debian.gz" | head -n 1 | grep -q "^tivolan-quenlink (1.0.0-1) " || fail "$package: changelog"
  [ "$(dpkg-deb -f "$(deb $package)" Description | wc -l)" -gt 2 ] || fail "$package: no extended description"
done

# Hardening: relro and bindnow on every binary, fortified calls where the C library has them.
for binary in "$root/$lib/libquenlink.so.1.0.0" "$root/$lib/libtivolan.so.1.0.0" "$root"/usr/bin/*; do
  readelf -lW "$binary" | grep -q GNU_RELRO || fail "${binary##*/}: no relro"
  readelf -dW "$binary" | grep -Eq "BIND_NOW|FLAGS.*NOW" || fail "${binary##*/}: no bindnow"
  file -L "$binary" | grep -q "$machine" || fail "${binary##*/}: not for $arch: $(file -L "$binary")"
done
for binary in "$root/$lib/libtivolan.so.1.0.0" "$root/usr/bin/quenlink_host"; do
  "$gnu_type-objdump" -T "$binary" | grep -q "__[a-z]*_chk" || fail "${binary##*/}: no fortified calls"
done

# A host of the installed packages needs the libraries' names alone. pkg-config as that
# architecture's: its multiarch folder is a system folder, which needs no -L.
installed_pkg_config() {
  PKG_CONFIG_PATH="$root/$lib/pkgconfig" PKG_CONFIG_SYSTEM_LIBRARY_PATH="/usr/lib/$multiarch:/usr/lib:/lib" \
    pkg-config "$@"
}
flags=$(installed_pkg_config --cflags --libs quenlink tivolan) || fail "pkg-config"
[ "$(echo $flags)" = "-lquenlink -ltivolan" ] || fail "pkg-config --cflags --libs gives '$flags'"
grep -q "^prefix=/usr$" "$root/$lib/pkgconfig/tivolan.pc" || fail "tivolan.pc: not a plain prefix"
static=$(installed_pkg_config --static --libs tivolan)
echo "$static" | grep -q -- "-lfdisk -lblkid" || fail "pkg-config --static --libs tivolan gives '$static'"

[ $failures -eq 0 ] && echo "passed" && exit 0
echo "$failures check(s) failed"
exit 1
