#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The Windows libraries as a user gets them: the zip that CPack makes, unpacked; its DLLs
# stripped (MinGW: their debug information kept apart) and carrying a version resource; a C
# host built against the zip's headers and import libraries (MinGW: flags from its pkg-config
# files) and run under Wine beside the zip's DLLs; the C++ host built with find_package from
# the zip. For the Microsoft-ABI build the start-up library of the build tree stands in for
# the part of the runtime that Visual Studio links into every executable.
#   windows_zip_consume.sh BUILD-DIR SOURCE-DIR C-COMPILER [msvc "C-FLAGS" MSVC-STL-DIR]
build=$1 source=$2 cc=$3 toolset=${4:-mingw} cflags=$5 msvc_stl_dir=$6
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work/zip" >"$work/cpack.out" 2>&1 ||
  { cat "$work/cpack.out"; fail "cpack"; }
zip=$(ls "$work"/zip/*-win64.zip) || fail "no zip"
(cd "$work" && cmake -E tar xf "$zip") || fail "unpacking $zip"
root=$work/$(basename "$zip" .zip)
import_libraries="lib/Quenlink.lib lib/Tivolan.lib"
[ "$toolset" = msvc ] || import_libraries="$import_libraries lib/libQuenlink.dll.a lib/libTivolan.dll.a"
for file in bin/Quenlink.dll bin/Tivolan.dll $import_libraries lib/Quenlink.def \
            lib/Tivolan.def include/quenlink.h include/tivolan.h lib/cmake/Quenlink/QuenlinkConfig.cmake \
            lib/pkgconfig/tivolan.pc bin/quenlink_host.exe bin/tivolan_host.exe bin/demo_host.exe LICENSE README.txt; do
  [ -e "$root/$file" ] || fail "the zip lacks $file"
done
grep -q "GetDiskList.*needs the$" "$root/README.txt" && grep -q "^Microsoft-ABI DLLs" "$root/README.txt" ||
  fail "the zip's README does not say which DLLs a Microsoft-compiler host needs"
ls "$root/bin" | grep -q -e '\.debug$' -e '\.pdb$' && fail "the zip holds debug files: $(ls "$root/bin")"
"$source/cmake/wine-run.sh" "$build/wineprefix" "$root/bin/tivolan_host.exe" --version | grep -q "^tivolan_host 1\." ||
  fail "the zip's tivolan_host does not run"

# MinGW: the DLLs' debug information in a zip of its own, for exactly the shipped DLLs.
if [ "$toolset" = mingw ]; then
  debug_zip=$(ls "$work"/zip/*-win64-debug.zip) || fail "no debug zip"
  mkdir "$work/debug" && (cd "$work/debug" && cmake -E tar xf "$debug_zip") || fail "unpacking $debug_zip"
  debug_files=$(cd "$work/debug" && find . -type f | sort | tr '\n' ' ')
  [ "$debug_files" = "./$(basename "$zip" .zip)/bin/Quenlink.dll.debug ./$(basename "$zip" .zip)/bin/Tivolan.dll.debug " ] ||
    fail "the debug zip holds: $debug_files"
fi

# A host linked by lld-link against the zip's .lib files, with Wine's Windows headers and no C
# runtime, run under Wine beside the zip's DLLs.
printf 'LIBRARY KERNEL32.dll\nEXPORTS\n  ExitProcess\n  GetStdHandle\n  WriteFile\n' >"$work/kernel32.def"
llvm-dlltool-14 -m i386:x86-64 -d "$work/kernel32.def" -l "$work/kernel32.lib" || fail "kernel32.lib"
clang-14 --target=x86_64-pc-windows-msvc -ffreestanding -fno-stack-protector -fno-builtin -Wall -Wextra -Werror \
  -I "$root/include" -isystem /usr/include/wine/wine/msvcrt -isystem /usr/include/wine/wine/windows \
  -c "$source/tests/package/consumer/lld_host.c" -o "$work/lld_host.obj" || fail "compiling the lld-link host"
lld-link-14 /nologo /nodefaultlib /entry:Start /subsystem:console "$work/lld_host.obj" "$root/lib/Quenlink.lib" \
  "$root/lib/Tivolan.lib" "$work/kernel32.lib" "/out:$root/bin/lld_host.exe" ||
  fail "linking a host with lld-link against the zip's Quenlink.lib and Tivolan.lib"
"$source/cmake/wine-run.sh" "$build/wineprefix" "$root/bin/lld_host.exe" | grep -q "lld-link host passed" ||
  fail "the lld-link host under Wine"

for dll in Quenlink Tivolan; do
  x86_64-w64-mingw32-objdump -h "$root/bin/$dll.dll" | grep -q "\.debug_info" && fail "$dll.dll carries debug information"
  if [ "$toolset" = mingw ]; then
    x86_64-w64-mingw32-objdump -h "$root/bin/$dll.dll" | grep -q "\.gnu_debuglink" || fail "$dll.dll has no debug link"
  fi
  x86_64-w64-mingw32-windres -i "$root/bin/$dll.dll" -O rc >"$work/$dll.rc" 2>&1 || fail "no resources in $dll.dll"
  for value in '"FileVersion", "1\.' '"ProductName", "'$dll'"' '"FileDescription", "'$dll' '; do
    grep -q "$value" "$work/$dll.rc" || { cat "$work/$dll.rc"; fail "$dll.dll's version resource lacks $value"; }
  done
done

if [ "$toolset" = msvc ]; then
  # clang-cl takes a path that starts with a slash for an option unless it follows "--".
  runtime="-LIBPATH:$build/msvc-lib -LIBPATH:$build msvc_startup.lib"
  # shellcheck disable=SC2086
  "$cc" $cflags /MD /O2 /W4 /WX "-I$root/include" "/Fo$work/c_consumer.obj" /c -- \
    "$source/tests/package/consumer/consumer.c" &&
    lld-link-14 /nologo /nodefaultlib /subsystem:console "$work/c_consumer.obj" "/out:$root/bin/c_consumer.exe" \
      "-LIBPATH:$root/lib" Quenlink.lib Tivolan.lib $runtime vcruntime140.lib ucrtbase.lib kernel32.lib ||
    fail "building the C host against the zip's import libraries"
  toolchain=$source/cmake/windows-msvc.cmake
  set -- "-DMSVC_STL_DIR=$msvc_stl_dir" "-DCMAKE_EXE_LINKER_FLAGS=/nodefaultlib /manifest:no $runtime"
else
  flags=$(PKG_CONFIG_LIBDIR="$root/lib/pkgconfig" pkg-config --cflags --libs quenlink tivolan) || fail "pkg-config"
  # shellcheck disable=SC2086
  "$cc" -std=c11 -pedantic -Wall -Wextra -Werror "$source/tests/package/consumer/consumer.c" $flags \
    -o "$root/bin/c_consumer.exe" || fail "building the C host with: $flags"
  toolchain=$source/cmake/mingw-w64-x86_64.cmake
  set --
fi
"$source/cmake/wine-run.sh" "$build/wineprefix" "$root/bin/c_consumer.exe" $((20000 + $$ % 20000)) ||
  fail "the C host under Wine"
cmake -S "$source/tests/package/consumer" -B "$work/cxx" -G Ninja -DCMAKE_PREFIX_PATH="$root" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@" >"$work/cxx.out" 2>&1 &&
  cmake --build "$work/cxx" >>"$work/cxx.out" 2>&1 || { cat "$work/cxx.out"; fail "building the C++ host"; }
echo "passed"
