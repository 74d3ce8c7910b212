#!/bin/sh
# The Windows libraries as a user gets them: the zip that CPack makes, unpacked; its DLLs
# stripped (their debug information kept apart) and carrying a version resource; a C host
# built against the zip's headers and import libraries (flags from its pkg-config files)
# and run under Wine beside the zip's DLLs; the C++ host built with find_package from the zip.
#   windows_zip_consume.sh BUILD-DIR SOURCE-DIR C-COMPILER
build=$1 source=$2 cc=$3
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work/zip" >"$work/cpack.out" 2>&1 ||
  { cat "$work/cpack.out"; fail "cpack"; }
zip=$(ls "$work"/zip/*.zip) || fail "no zip"
(cd "$work" && cmake -E tar xf "$zip") || fail "unpacking $zip"
root=$work/$(basename "$zip" .zip)
for file in bin/Quenlink.dll bin/Tivolan.dll lib/libQuenlink.dll.a lib/libTivolan.dll.a lib/Quenlink.def \
            lib/Tivolan.def include/quenlink.h include/tivolan.h lib/cmake/Quenlink/QuenlinkConfig.cmake \
            lib/pkgconfig/tivolan.pc; do
  [ -e "$root/$file" ] || fail "the zip lacks $file"
done
ls "$root/bin" | grep -q -e '\.exe$' -e '\.debug$' && fail "the zip holds hosts or debug files: $(ls "$root/bin")"

for dll in Quenlink Tivolan; do
  x86_64-w64-mingw32-objdump -h "$root/bin/$dll.dll" | grep -q "\.debug_info" && fail "$dll.dll carries debug information"
  x86_64-w64-mingw32-objdump -h "$root/bin/$dll.dll" | grep -q "\.gnu_debuglink" || fail "$dll.dll has no debug link"
  x86_64-w64-mingw32-windres -i "$root/bin/$dll.dll" -O rc >"$work/$dll.rc" 2>&1 || fail "no resources in $dll.dll"
  for value in '"FileVersion", "1\.' '"ProductName", "'$dll'"' '"FileDescription", "'$dll' '; do
    grep -q "$value" "$work/$dll.rc" || { cat "$work/$dll.rc"; fail "$dll.dll's version resource lacks $value"; }
  done
done

flags=$(PKG_CONFIG_LIBDIR="$root/lib/pkgconfig" pkg-config --cflags --libs quenlink tivolan) || fail "pkg-config"
# shellcheck disable=SC2086
"$cc" -std=c11 -pedantic -Wall -Wextra -Werror "$source/tests/package/consumer/consumer.c" $flags \
  -o "$root/bin/c_consumer.exe" || fail "building the C host with: $flags"
"$source/cmake/wine-run.sh" "$build/wineprefix" "$root/bin/c_consumer.exe" $((20000 + $$ % 20000)) ||
  fail "the C host under Wine"
cmake -S "$source/tests/package/consumer" -B "$work/cxx" -G Ninja -DCMAKE_PREFIX_PATH="$root" \
  -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64-x86_64.cmake" >"$work/cxx.out" 2>&1 &&
  cmake --build "$work/cxx" >>"$work/cxx.out" 2>&1 || { cat "$work/cxx.out"; fail "building the C++ host"; }
echo "passed"
