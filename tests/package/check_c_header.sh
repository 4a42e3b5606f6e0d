#!/usr/bin/env bash
# The public header as C hosts see it: tests/package/c_host.c (which includes it, uses the
# functions and the records and checks the records' layout) compiled as C with warnings as
# errors, for 32-bit and 64-bit hosts: by clang in Microsoft's ABI (i686-pc-windows-msvc and
# x86_64-pc-windows-msvc, C99 and as clang-cl compiles a .c file) and by mingw-w64 gcc (i686
# and x86_64; C89, C99, C11).
#   tests/package/check_c_header.sh [HEADER_DIR]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
include=${1:-$here/../../include}
source=$here/c_host.c
clang_cl=$(ls /usr/lib/llvm-*/bin/clang-cl 2>/dev/null | sort -V | tail -n 1)
out=$(mktemp -d /tmp/kvo-c-header.XXXXXX)
trap 'rm -rf "$out"' EXIT
strict=(-Wall -Wextra -Werror -pedantic)
failed=0

compile() {  # compile WHAT COMMAND...
  local what=$1 log
  shift
  if log=$("$@" 2>&1); then
    echo "PASS c-header: $what"
  else
    echo "FAIL c-header: $what"
    printf '%s\n' "$log" | head -n 30 | sed 's/^/    /'
    failed=$((failed + 1))
  fi
}

for arch in i686 x86_64; do
  compile "MSVC ABI (clang, $arch), C99" clang --target=$arch-pc-windows-msvc -ffreestanding \
    -std=c99 "${strict[@]}" -x c -I "$include" -c -o "$out/msvc99-$arch.obj" "$source"
  if [ -n "$clang_cl" ]; then
    # clang-cl reads an absolute path as an option: the source goes after --.
    compile "MSVC ABI (clang-cl, $arch)" "$clang_cl" --target=$arch-pc-windows-msvc /c /W4 /WX \
      /I "$include" "/Fo$out/clang-cl-$arch.obj" -- "$source"
  else
    compile "MSVC ABI (clang-cl, $arch)" false "no clang-cl in /usr/lib/llvm-*/bin"
  fi
  for std in c89 c99 c11; do
    compile "mingw-w64 gcc ($arch), $std" $arch-w64-mingw32-gcc-posix -std=$std "${strict[@]}" \
      -I "$include" -c -o "$out/mingw-$arch-$std.o" "$source"
  done
done

echo "c-header: $failed failure(s)"
[ "$failed" = 0 ]
