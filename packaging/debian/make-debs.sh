#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The Debian packages, made as Debian's own libraries are: a runtime package per library
# named after its soname (libquenlink1, libtivolan1), one development package
# (libtivolan-quenlink-dev: headers, development links, pkg-config and CMake files) and the
# sample hosts with their manual pages (tivolan-quenlink-tools). Libraries in the multiarch
# folder, built with Debian's hardening flags; ldconfig by trigger, no maintainer scripts;
# symbols and shlibs files; a machine-readable copyright and the changelogs in each package.
#   make-debs.sh SOURCE-DIR OUT-DIR [TOOLCHAIN-FILE]    (the .deb files land in OUT-DIR)
# With a toolchain file the packages are cross-built for the Debian architecture it names
# (TIVOLAN_QUENLINK_DEBIAN_ARCH); their dependencies come from that architecture's packages.
set -e
source=$(cd "$1" && pwd)
out=$2
toolchain=${3:+$(cd "$(dirname "$3")" && pwd)/$(basename "$3")}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$out/work
rm -rf "$work"
mkdir -p "$work"

upstream=$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
version=$upstream-1
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
if [ -n "$toolchain" ]; then
  arch=$(sed -n 's/^set(TIVOLAN_QUENLINK_DEBIAN_ARCH \([a-z0-9]*\)).*/\1/p' "$toolchain")
  [ -n "$arch" ] || { echo "make-debs: $toolchain names no TIVOLAN_QUENLINK_DEBIAN_ARCH" >&2; exit 1; }
fi
# The host architecture's variables, which dpkg-buildflags and dpkg-shlibdeps read.
eval "$(dpkg-architecture -a"$arch" -s 2>/dev/null)"
multiarch=$DEB_HOST_MULTIARCH
soversion=${upstream%%.*}
maintainer=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' "$source/packaging/debian/changelog" | head -n 1)

# Built for /usr with Debian's flags (bindnow, fortify, relro, stack protector).
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
build=$work/build
if ! cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
       -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" -DTIVOLAN_QUENLINK_PC_PLAIN_PREFIX=ON \
       -DTIVOLAN_QUENLINK_BUILD_TESTS=OFF -DTIVOLAN_QUENLINK_BUILD_BENCHMARKS=OFF \
       -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
       -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
       ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >"$work/configure.out" 2>&1 ||
   ! cmake --build "$build" -j "${JOBS:-8}" >"$work/build.out" 2>&1; then
  cat "$work/configure.out" "$work/build.out" 2>/dev/null | tail -40
  echo "make-debs: the build failed" >&2
  exit 1
fi
stage=$work/stage
for component in runtime development tools; do
  DESTDIR=$stage/$component cmake --install "$build" --component $component >/dev/null
done

libdir=usr/lib/$multiarch
# root (the package's tree) ← files moved from a component's staged tree
take() {
  from=$stage/$1 to=$work/$2
  shift 2
  for path in "$@"; do
    mkdir -p "$to/$(dirname "$path")"
    mv "$from/$path" "$to/$path"
  done
}

# The copyright, the Debian changelog and the upstream changelog, as Debian ships them; and
# the one lintian override, with its reason.
add_docs() {
  doc=$work/$1/usr/share/doc/$1
  mkdir -p "$doc" "$work/$1/usr/share/lintian/overrides"
  {
    echo "# These packages are not uploaded to Debian's archive: there is no ITP bug to close."
    echo "initial-upload-closes-no-bugs"
  } >"$work/$1/usr/share/lintian/overrides/$1"
  cp "$source/packaging/debian/copyright" "$doc/copyright"
  gzip -9n <"$source/packaging/debian/changelog" >"$doc/changelog.Debian.gz"
  gzip -9n <"$source/CHANGELOG.md" >"$doc/changelog.gz"
}

# As dh_strip: no debug information, no .comment and .note sections.
strip_elf() {
  "$DEB_HOST_GNU_TYPE-strip" --remove-section=.comment --remove-section=.note "$@"
}

# The exports are the symbols; every one came with 1.0.0.
write_symbols() {
  library=$1 package=$2 exports=$3
  {
    echo "lib$library.so.$soversion $package #MINVER#"
    grep '^[A-Za-z_]' "$exports" | sed "s/^\\(.*\\)$/ \\1@Base 1.0.0/"
  } >"$work/$package/DEBIAN/symbols"
  echo "lib$library $soversion $package (>= $upstream)" >"$work/$package/DEBIAN/shlibs"
}

# The run-time dependencies of the package's ELF files, by dpkg-shlibdeps.
shlib_depends() {
  (cd "$work/shlibdeps" && dpkg-shlibdeps -O -e"$@" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}
mkdir -p "$work/shlibdeps/debian"
printf 'Source: tivolan-quenlink\n\nPackage: tivolan-quenlink\nArchitecture: any\n' >"$work/shlibdeps/debian/control"

# control PACKAGE SECTION DEPENDS SUMMARY DESCRIPTION [FIELD...]
control() {
  package=$1 section=$2 depends=$3 summary=$4 description=$5
  shift 5
  {
    echo "Package: $package"
    echo "Source: tivolan-quenlink"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$work/$package" | cut -f1)"
    echo "Depends: $depends"
    for field in "$@"; do echo "$field"; done
    echo "Section: $section"
    echo "Priority: optional"
    echo "Homepage: https://tivolan-quenlink.example.org/"
    echo "Description: $summary"
    echo "$description" | fold -s -w 78 | sed 's/ *$//; s/^/ /'
  } >"$work/$package/DEBIAN/control"
}

md5sums() {
  (cd "$work/$1" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | LC_ALL=C sort |
     xargs md5sum) >"$work/$1/DEBIAN/md5sums"
}

for library in quenlink tivolan; do
  package=lib$library$soversion
  take runtime "$package" "$libdir/lib$library.so.$soversion" "$libdir/lib$library.so.$upstream"
  strip_elf --strip-unneeded "$work/$package/$libdir/lib$library.so.$upstream"
  add_docs "$package"
  mkdir -p "$work/$package/DEBIAN"
  echo "activate-noawait ldconfig" >"$work/$package/DEBIAN/triggers"
  exports=$source/net/quenlink.exports
  [ $library = tivolan ] && exports=$source/disk/tivolan.exports
  write_symbols $library "$package" "$exports"
done
control libquenlink$soversion libs "$(shlib_depends "$work/libquenlink$soversion/$libdir/libquenlink.so.$upstream")" \
  "network library: length-prefixed TCP frames between two hosts" \
  "Quenlink carries frames of a 110-byte header and up to 2 MiB of payload over TCP. Its client endpoint \
connects to a peer, sends request frames and reads what comes back; its server endpoint listens on one port and \
serves up to 16 peers at once, one thread each, handing every request to the host's callback and sending back the \
reply the callback leaves in the buffer. Every event is written to a plain-text log. This package holds the shared \
library." "Multi-Arch: same"
control libtivolan$soversion libs "$(shlib_depends "$work/libtivolan$soversion/$libdir/libtivolan.so.$upstream")" \
  "disk library: disk list, partition tables, partitions and volumes" \
  "Tivolan lists the physical disks with their serial numbers, writes an empty MBR or GPT partition table to a \
disk or an image file, and through its in-process volume service creates partitions at exact offsets (libfdisk), \
reads a volume's unique id and mounts a volume on a folder. Every event is written to a plain-text log. This \
package holds the shared library." "Multi-Arch: same"

dev=libtivolan-quenlink-dev
take development $dev usr/include "$libdir/libquenlink.so" "$libdir/libtivolan.so" "$libdir/pkgconfig" \
  "$libdir/cmake"
add_docs $dev
mkdir -p "$work/$dev/usr/share/doc/$dev/examples"
cp "$source/examples/network.c" "$source/examples/disk.cpp" "$work/$dev/usr/share/doc/$dev/examples/"
mkdir -p "$work/$dev/DEBIAN"
control $dev libdevel "libquenlink$soversion (= $version), libtivolan$soversion (= $version)" \
  "development files for the Tivolan and Quenlink libraries" \
  "Tivolan (disks, partition tables, partitions and volumes) and Quenlink (length-prefixed TCP frames between \
hosts) are shared libraries that a host program calls through plain C functions. This package holds their C and \
C++ headers (quenlink.h, tivolan.h), the development links, the pkg-config files (quenlink, tivolan) and the CMake \
packages (find_package(Quenlink), find_package(Tivolan)), and two example hosts." "Multi-Arch: same"

tools=tivolan-quenlink-tools
take tools $tools usr/bin usr/share/man
for page in "$work/$tools"/usr/share/man/man1/*.1; do gzip -9n "$page"; done
strip_elf --strip-all "$work/$tools"/usr/bin/*
add_docs $tools
mkdir -p "$work/$tools/DEBIAN"
# The hosts load the libraries at run time: dpkg-shlibdeps cannot see them.
control $tools utils "$(shlib_depends "$work/$tools"/usr/bin/*), libquenlink$soversion (= $version), \
libtivolan$soversion (= $version)" \
  "sample hosts of the Tivolan and Quenlink libraries" \
  "quenlink_host serves and sends length-prefixed frames over TCP and checks every reply; demo_host exchanges \
frames of 0 B to 2 MiB over loopback in one process and prints round trips and throughput; tivolan_host lists the \
disks (with the names the disk library gives them), writes an empty MBR or GPT, creates partitions and reads \
volume ids. Each loads the libraries as any host does."

for package in libquenlink$soversion libtivolan$soversion $dev $tools; do
  md5sums $package
  find "$work/$package" -type d -exec chmod 0755 {} +
  find "$work/$package" -type f -exec chmod go-w {} +
  chmod 0644 "$work/$package"/DEBIAN/*
  dpkg-deb --root-owner-group -Zxz --build "$work/$package" "$out/${package}_${version}_$arch.deb" >/dev/null
done
ls "$out"/*.deb
