#!/bin/bash
# Checks a 32-bit Windows module library (.qvp) the way the modular host will meet it:
#   - a 32-bit PE file (pei-i386);
#   - exactly the two exports getModuleProperties and makeModule, by their plain names (no '@'
#     suffix, no leading '_');
#   - an export directory that names the library by its own file name (as Windows compares
#     names: in any case), not another module's;
#   - an import table naming only libraries every Windows installation has (no C++ or GCC
#     runtime DLLs that would have to be shipped next to the module).
#
# usage: check_qvp_exports.sh [--expect-failure PATTERN] OBJDUMP FILE
#   exit 0: all checks pass (with --expect-failure: the checks fail and the report matches the
#   extended regular expression PATTERN); 77: FILE or OBJDUMP absent (a skip); 1 otherwise.
set -u

. "$(dirname "$0")/../check_options.sh"
parse_check_options 2 "[--expect-failure PATTERN] OBJDUMP FILE" "$@"
objdump="${operands[0]}"
file="${operands[1]}"

if [ ! -f "$file" ]; then
    echo "SKIP: $file does not exist (build the win32 preset first: cmake --preset win32 &&" \
         "cmake --build --preset win32)"
    exit 77
fi
if ! command -v "$objdump" > /dev/null 2>&1; then
    echo "SKIP: $objdump not found (install the mingw-w64 binutils)"
    exit 77
fi

if ! dump="$(LC_ALL=C "$objdump" -p "$file" 2>&1)"; then
    echo "FAIL: $objdump -p $file failed:"
    echo "$dump"
    exit 1
fi

problems=()
if ! grep -q 'file format pei-i386' <<< "$dump"; then
    problems+=("not a 32-bit PE file: $(grep -m1 'file format' <<< "$dump")")
fi

# Export names: the lines of the "[Ordinal/Name Pointer] Table" block.
exports=()
while IFS= read -r name; do
    exports+=("$name")
done < <(awk '
    /^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
    inside && /^[ \t]*\[ *[0-9]+\][ \t]+[^ \t]+[ \t]*$/ { print $NF; next }
    inside { inside = 0 }
' <<< "$dump")

required=(getModuleProperties makeModule)
for want in "${required[@]}"; do
    found=0
    for name in "${exports[@]}"; do
        [ "$name" = "$want" ] && found=1
    done
    [ $found -eq 1 ] || problems+=("missing export: $want")
done
for name in "${exports[@]}"; do
    case "$name" in
        *@*) problems+=("decorated export: $name") ;;
        _*) problems+=("decorated export: $name") ;;
        getModuleProperties | makeModule) ;;
        *) problems+=("unexpected export: $name") ;;
    esac
done
if [ ${#exports[@]} -ne 2 ]; then
    problems+=("expected exactly 2 exports, found ${#exports[@]}: ${exports[*]:-none}")
fi

# The library's name in its export directory: "Name  0004b03c Tapweave2.qvp".
library_name="$(awk '
    /^The Export Tables/ { inside = 1; next }
    inside && /^Name[ \t]/ { print $3; exit }
' <<< "$dump")"
file_name="$(basename "$file")"
if [ -z "$library_name" ]; then
    problems+=("no library name in the export directory")
elif [ "${library_name,,}" != "${file_name,,}" ]; then
    problems+=("export directory names the library '$library_name', the file is '$file_name'")
fi

# Imports: system libraries only.
imports=()
while IFS= read -r dll; do
    imports+=("$dll")
done < <(sed -n 's/^[ \t]*DLL Name:[ \t]*//p' <<< "$dump")
for dll in "${imports[@]}"; do
    lower="$(tr '[:upper:]' '[:lower:]' <<< "$dll")"
    case "$lower" in
        kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | ole32.dll | \
            oleaut32.dll | winmm.dll | ws2_32.dll | ntdll.dll | msvcrt.dll | ucrtbase.dll | \
            api-ms-win-*.dll) ;;
        *) problems+=("import of a non-system DLL: $dll") ;;
    esac
done

report() {
    echo "$file"
    echo "  library name: ${library_name:-none}"
    echo "  exports: ${exports[*]:-none}"
    echo "  imports: ${imports[*]:-none}"
    for p in "${problems[@]}"; do
        echo "  FAIL: $p"
    done
}

. "$(dirname "$0")/../check_verdict.sh"
conclude "$(report)"
