#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The libraries as a user gets them on Linux: installed into a scratch prefix, a C host
# built with pkg-config and a C++ host built with find_package against the installed
# files only, run against the installed sample server on loopback; and the project built as
# a subdirectory of another project (the Debian packages: debian_packages.sh).
#   install_consume.sh BUILD-DIR SOURCE-DIR C-COMPILER "C-FLAGS" "CXX-FLAGS"
build=$1 source=$2 cc=$3 cflags=$4 cxxflags=$5
work=$(mktemp -d) || exit 1
prefix=$work/prefix
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.out" || { cat "$work/install.out"; fail "install"; }
for file in lib/libquenlink.so.1 lib/libtivolan.so.1.0.0 lib/libtivolan.so include/quenlink.h include/tivolan.h \
            lib/cmake/Quenlink/QuenlinkConfig.cmake lib/cmake/Tivolan/TivolanConfigVersion.cmake \
            lib/pkgconfig/quenlink.pc lib/pkgconfig/tivolan.pc bin/quenlink_host bin/tivolan_host; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
objdump -p "$prefix/lib/libquenlink.so.1" | grep -q "SONAME *libquenlink.so.1$" || fail "soname of libquenlink"

# The C host: pkg-config's flags only, a strict C11 compile.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs quenlink tivolan) || fail "pkg-config"
# shellcheck disable=SC2086
"$cc" $cflags -std=c11 -pedantic -Wall -Wextra -Werror "$source/tests/package/consumer/consumer.c" $flags \
  -lpthread -o "$work/c_consumer" || fail "building the C host with: $flags"
first_port=$((20000 + $$ % 20000))
LD_LIBRARY_PATH="$prefix/lib" "$work/c_consumer" $first_port || fail "the C host"

# The C++ host: find_package with the prefix, nothing from the build tree.
cmake -S "$source/tests/package/consumer" -B "$work/cxx" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cflags" >"$work/cxx.out" 2>&1 &&
  cmake --build "$work/cxx" >>"$work/cxx.out" 2>&1 || { cat "$work/cxx.out"; fail "building the C++ host"; }

# The installed sample server (it finds the library through its run path), on the first
# port it can take.
port=$((first_port + 20))
for attempt in 1 2 3 4 5; do
  "$prefix/bin/quenlink_host" serve --port $port --invert >"$work/serve.out" 2>&1 &
  server=$!
  for wait in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    grep -q "^serving on port" "$work/serve.out" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  sleep 0.2
  kill -0 "$server" 2>/dev/null && break
  server=
  port=$((port + 1))
done
[ -n "$server" ] || { cat "$work/serve.out"; fail "the installed server did not start"; }
"$work/cxx/cxx_consumer" $port "$work/disk.img" || fail "the C++ host"
kill -INT "$server"
wait "$server" || fail "the installed server's exit after Ctrl-C"
server=
grep -q "stopped after answering 1 frames" "$work/serve.out" || { cat "$work/serve.out"; fail "the server's count"; }

# A project that takes this one as a subdirectory, with only the libraries built.
cmake -S "$source/tests/package/consumer" -B "$work/sub" -G Ninja -DTIVOLAN_QUENLINK_SOURCE="$source" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cflags" >"$work/sub.out" 2>&1 &&
  cmake --build "$work/sub" -j 4 >>"$work/sub.out" 2>&1 || { tail -30 "$work/sub.out"; fail "as a subproject"; }
[ -e "$work/sub/tivolan_quenlink/bin/libquenlink.so.1" ] || fail "the subproject's library"
[ -e "$work/sub/CPackConfig.cmake" ] && fail "the subproject wrote the including project's CPack configuration"
echo "passed"
