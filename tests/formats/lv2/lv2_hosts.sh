#!/bin/bash
# The Tapweave2 LV2 bundle in hosts that nobody here wrote.
#
# usage: lv2_hosts.sh CHECK QVHOST QVP BUNDLE_PARENT URI [ARG]
#   turtle          sord_validate with every schema of lv2-dev: 0 errors
#   info [PINS]     lv2info lists the ports as `qvhost info --json` reads the pins, then the
#                   bypass port (lv2:enabled), the plug-in's features and the audio ports' mono
#                   groups; the ports of PINS (comma-separated: the pins whose change rebuilds
#                   the module) and no others are pprops:expensive
#   version         the plug-in declares a release version: lv2:minorVersion even and not 0,
#                   lv2:microVersion even (odd ones and minor 0 mark development versions)
#   symbols [LIB]   the bundle's library (or LIB) needs no C++ runtime (no GLIBCXX_, CXXABI_ or
#                   GCC_ symbol versions) and no C library newer than glibc 2.36 (Debian 12)
#   presets         lv2info and `lv2file -L` list every preset of the presets file beside QVP,
#                   and each through `lv2file -P` equals `qvhost render --preset`, bit for bit
#   render HOST     the demo signal through HOST (lv2apply, lv2file, ecasound) equals `qvhost
#                   render` of the .qvp, bit for bit, at every row of settings.tsv (or of the
#                   table that QV_LV2_SETTINGS names)
#   nothread        lv2file as an unprivileged user allowed no thread beyond its own
#                   (RLIMIT_NPROC 1): the plug-in refuses to instantiate, and the host ends with
#                   its own error, never an abort from inside the plug-in (lv2apply itself
#                   crashes on any refused instance, so it cannot show this)
# Exit 0: passed; 1: failed (with the reason); a missing tool fails with its package's name.
set -uo pipefail
check="$1" qvhost="$2" qvp="$3" parent="$4" uri="$5" arg="${6:-}"
here="$(cd "$(dirname "$0")" && pwd)"
# LV2_PATH replaces the default path, so the system's folder is named too.
# Absolute: jalv crashes on a relative folder in LV2_PATH.
parent="$(cd "$parent" && pwd)" || exit 1
export LV2_PATH="$parent:/usr/lib/lv2"

need() {
  command -v "$1" >/dev/null 2>&1 || { echo "FAIL: $1 not found (Debian package $2; scripts/install-deps.sh)"; exit 1; }
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

case "$check" in
turtle)
  need sord_validate sordi
  bundle="$parent/Tapweave2.lv2"
  # The schemas of lv2-dev alone: other plug-ins' bundles in the same folder are not ours to judge.
  schemas=$(dpkg-query -L lv2-dev 2>/dev/null | grep '^/usr/lib/lv2/.*\.ttl$' | sort)
  [ -n "$schemas" ] || { echo "FAIL: no schemas of lv2-dev under /usr/lib/lv2 (Debian package lv2-dev)"; exit 1; }
  # shellcheck disable=SC2086
  out="$(sord_validate $schemas "$bundle"/*.ttl 2>&1)"
  echo "$out" | tail -n 20
  echo "$out" | grep -q '^Found 0 errors' || { echo "FAIL: sord_validate found errors"; exit 1; }
  echo "PASS: $bundle is valid against $(echo "$schemas" | wc -l) schema files"
  ;;

info)
  need lv2info lilv-utils
  need jq jq
  # What the pins say, as the bundle should show it: audio ports for the audio input (the first
  # sample input without a range) and the sample outputs; controls with the range text's range
  # (0 to 10 without one) and the default; choices with their values as scale points.
  "$qvhost" info "$qvp" --json | jq -r '
    (first(.pins[] | select(.direction == "in" and .datatype == "sample" and .range == null)) | .index) as $audio
    | .pins[]
    | if .datatype == "sample" and (.direction == "out" or .index == $audio) then
        "\(.index)|\(.name)|\(.name)|audio-\(.direction)"
      elif .datatype == "sample" then
        "\(.index)|\(.name)|\(.name)|control|\(.range.min // 0)|\(.range.max // 10)|\(.default | tonumber)|"
      else
        "\(.index)|\(.name)|\(.name)|control|\([.choices[].value] | min)|\([.choices[].value] | max)|\(.default | tonumber)|\([.choices[] | "\(.value)=\(.label)"] | sort | join(","))"
      end' > "$work/expected" || { echo "FAIL: qvhost info"; exit 1; }
  # The adapter's bypass port follows the pins.
  echo "$(wc -l < "$work/expected")|enabled|Enabled|control|0|1|1|" >> "$work/expected"
  lv2info "$uri" > "$work/lv2info" 2>&1 || { cat "$work/lv2info"; echo "FAIL: lv2info"; exit 1; }
  awk '
    function flush() {
      if (index_ == "") return
      # lv2info lists the types of a port in no fixed order.
      if (kind == "audio") kind = "audio-" dir
      if (kind ~ /^audio/) line = index_ "|" sym "|" name "|" kind
      else {
        line = index_ "|" sym "|" name "|" kind "|" min "|" max "|" def "|" points
      }
      print line
    }
    /^\tPort [0-9]+:/ { flush(); index_ = $2; sub(":", "", index_); kind = ""; dir = ""; sym = ""; name = ""; min = ""; max = ""; def = ""; points = ""; inpoints = 0; next }
    /AudioPort/ { kind = "audio"; next }
    /ControlPort/ { kind = "control"; next }
    /#InputPort/ { dir = "in"; next }
    /#OutputPort/ { dir = "out"; next }
    /^\t\tScale Points:/ { inpoints = 1; next }
    /^\t\t\t/ { if (inpoints) { v = $1; l = $0; sub(/^[^"]*"/, "", l); sub(/"$/, "", l); points = points (points == "" ? "" : ",") v "=" l }; next }
    /^\t\tSymbol:/ { inpoints = 0; sym = $2; next }
    /^\t\tName:/ { name = $2; next }
    /^\t\tMinimum:/ { min = $2; next }
    /^\t\tMaximum:/ { max = $2; next }
    /^\t\tDefault:/ { def = $2; next }
    END { flush() }' "$work/lv2info" > "$work/actual"
  # Both sides in one notation: numbers as %g, scale points in one order.
  norm() {
    local line points
    awk -F'|' 'BEGIN { OFS = "|" } NF > 4 { $5 = sprintf("%g", $5); $6 = sprintf("%g", $6); $7 = sprintf("%g", $7) } { print }' "$1" |
      while IFS= read -r line; do
        points="$(echo "$line" | cut -d'|' -f8 -s | tr ',' '\n' | LC_ALL=C sort | paste -sd, -)"
        if [ "$(echo "$line" | awk -F'|' '{ print NF }')" -gt 4 ]; then
          echo "$(echo "$line" | cut -d'|' -f1-7)|$points"
        else
          echo "$line"
        fi
      done
  }
  if ! diff <(norm "$work/expected") <(norm "$work/actual"); then
    echo "FAIL: lv2info's ports (>) differ from the pins (<)"
    exit 1
  fi
  grep -q 'Designation: *http://lv2plug.in/ns/lv2core#enabled' "$work/lv2info" || { echo "FAIL: lv2info shows no lv2:enabled port"; exit 1; }
  grep -q 'hardRTCapable' "$work/lv2info" || { echo "FAIL: lv2info shows no hardRTCapable"; exit 1; }
  [ "$(grep -c 'Group: .*#\(in\|out\)$' "$work/lv2info")" = 2 ] ||
    { echo "FAIL: lv2info shows no mono groups of the audio ports"; exit 1; }
  # The pins that rebuild the module, and they alone, are expensive: hosts keep them off
  # automation.
  awk '/^\tPort [0-9]+:/ { name = "" }
       /^\t\tName:/ { name = $0; sub(/^\t\tName: */, "", name) }
       /port-props#expensive$/ { print name }' "$work/lv2info" | LC_ALL=C sort > "$work/expensive"
  tr ',' '\n' <<< "$arg" | sed '/^$/d' | LC_ALL=C sort > "$work/rebuild"
  if ! cmp -s "$work/expensive" "$work/rebuild"; then
    echo "FAIL: lv2info's expensive ports ($(paste -sd, "$work/expensive")) are not the pins that rebuild ($arg)"
    exit 1
  fi
  # A host given the bundle's folder takes every folder in it for a bundle.
  for folder in "$parent"/*/; do
    [ -f "$folder/manifest.ttl" ] || { echo "FAIL: $folder beside the bundle is no bundle"; exit 1; }
  done
  echo "PASS: $(wc -l < "$work/actual") ports as the pins say, the bypass port, hardRTCapable, expensive: ${arg:-none}"
  ;;

version)
  need sordi sordi
  ttl="$parent/Tapweave2.lv2/Tapweave2.ttl"
  triples="$(sordi -o ntriples "$ttl" 2>&1)" || { echo "$triples"; echo "FAIL: sordi $ttl"; exit 1; }
  number() {
    echo "$triples" | grep -F "<$uri> <http://lv2plug.in/ns/lv2core#$1>" | sed -E 's/.*> "?([0-9-]+)"?(\^\^<[^>]*>)? \.$/\1/'
  }
  minor="$(number minorVersion)" micro="$(number microVersion)"
  echo "lv2:minorVersion $minor, lv2:microVersion $micro"
  [[ "$minor" =~ ^[0-9]+$ && "$micro" =~ ^[0-9]+$ ]] || { echo "FAIL: no single version"; exit 1; }
  [ "$minor" -ne 0 ] || { echo "FAIL: minor version 0 is a pre-release"; exit 1; }
  [ $((minor % 2)) -eq 0 ] && [ $((micro % 2)) -eq 0 ] || { echo "FAIL: an odd version is a development version"; exit 1; }
  echo "PASS: release version $minor.$micro"
  ;;

symbols)
  need objdump binutils
  library="${arg:-$parent/Tapweave2.lv2/Tapweave2.so}"
  versions="$(objdump -T "$library" | grep -o '(\(GLIBC\|GLIBCXX\|CXXABI\|GCC\)_[0-9.]*)' | tr -d '()' | sort -uV)"
  echo "$library needs:" $versions
  if echo "$versions" | grep -q '^\(GLIBCXX\|CXXABI\|GCC\)_'; then
    echo "FAIL: the library needs the C++ runtime of the host's GCC"; exit 1
  fi
  newest="$(echo "$versions" | grep '^GLIBC_' | sort -V | tail -n 1)"
  if [ "$(printf '%s\nGLIBC_2.36\n' "$newest" | sort -V | tail -n 1)" != "GLIBC_2.36" ]; then
    echo "FAIL: the library needs $newest, newer than glibc 2.36"; exit 1
  fi
  echo "PASS: no C++ runtime needed; glibc ${newest#GLIBC_} at most"
  ;;

presets)
  need lv2file lv2file
  need lv2info lilv-utils
  file="${qvp%.*}.presets"
  mapfile -t names < <(sed -n 's/^preset //p' "$file")
  [ ${#names[@]} -gt 0 ] || { echo "FAIL: no presets in $file"; exit 1; }
  lv2info "$uri" > "$work/lv2info" 2>&1
  lv2file -L "$uri" > "$work/listed" 2>&1
  "$qvhost" demo -o "$work/demo.wav" --bits 32 >/dev/null || exit 1
  failures=0
  for name in "${names[@]}"; do
    grep -qxF "$(printf '\t         %s' "$name")" "$work/lv2info" ||
      grep -qF "Presets: $name" "$work/lv2info" ||
      { echo "FAIL: lv2info does not list \"$name\""; failures=$((failures + 1)); }
    grep -qxF "Preset: $name" "$work/listed" || { echo "FAIL: lv2file -L does not list \"$name\""; failures=$((failures + 1)); }
    rm -f "$work/out.wav"
    lv2file -i "$work/demo.wav" -o "$work/out.wav" -P "$name" "$uri" > "$work/host.log" 2>&1 ||
      { cat "$work/host.log"; echo "FAIL: lv2file -P \"$name\""; failures=$((failures + 1)); continue; }
    "$qvhost" render "$qvp" -i "$work/demo.wav" -o "$work/ref.wav" --tail 0 --bits 32 --preset "$name" >/dev/null 2>&1 ||
      { echo "FAIL: qvhost render --preset \"$name\""; exit 1; }
    if "$qvhost" compare "$work/ref.wav" "$work/out.wav"; then
      echo "same: $name"
    else
      echo "FAIL: preset \"$name\": lv2file -P differs from qvhost render --preset"; failures=$((failures + 1))
    fi
  done
  [ "$failures" -eq 0 ] || exit 1
  echo "PASS: ${#names[@]} presets listed and bit-identical"
  ;;

nothread)
  need lv2file lv2file
  need setpriv util-linux
  need prlimit util-linux
  "$qvhost" demo -o "$work/demo.wav" --rate 48000 --bits 32 >/dev/null || exit 1
  chmod 755 "$work" && chmod 644 "$work/demo.wav"
  mkdir "$work/out" && chmod 777 "$work/out"
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  # Without the limit the same user renders (so the limit is what the plug-in meets below).
  if ! "${as_nobody[@]}" lv2file -i "$work/demo.wav" -o "$work/out/free.wav" "$uri" \
    >"$work/host.log" 2>&1; then
    cat "$work/host.log"
    echo "FAIL: lv2file as an unprivileged user failed without any limit"
    exit 1
  fi
  # The limit counts the user's tasks: nobody has none but this one.
  "${as_nobody[@]}" prlimit --nproc=1:1 lv2file -i "$work/demo.wav" -o "$work/out/out.wav" \
    "$uri" >"$work/host.log" 2>&1
  status=$?
  cat "$work/host.log"
  if [ "$status" -eq 0 ]; then
    echo "FAIL: lv2file ran without a thread to spare; the limit did not hold (status 0)"
    exit 1
  fi
  if [ "$status" -ge 128 ] || grep -q "terminate called" "$work/host.log"; then
    echo "FAIL: lv2file was aborted (status $status): the plug-in did not refuse cleanly"
    exit 1
  fi
  grep -q "Failed to instantiate" "$work/host.log" ||
    { echo "FAIL: lv2file did not report a refused instance (status $status)"; exit 1; }
  echo "PASS: the plug-in refused to instantiate; lv2file ended with its own error (status $status)"
  ;;

render)
  host="$arg"
  case "$host" in
    lv2apply) need lv2apply lilv-utils ;;
    lv2file) need lv2file lv2file ;;
    ecasound) need ecasound ecasound ;;
    *) echo "FAIL: unknown host '$host'"; exit 1 ;;
  esac
  # Control ports in index order with their defaults (ecasound sets every port it is not given
  # to 0), read from the pins.
  mapfile -t controls < <("$qvhost" info "$qvp" --json | jq -r '
    (first(.pins[] | select(.direction == "in" and .datatype == "sample" and .range == null)) | .index) as $audio
    | .pins[] | select(.datatype != "sample" or (.direction == "in" and .index != $audio))
    | "\(.name) \(.default | tonumber)"')
  [ ${#controls[@]} -gt 0 ] || { echo "FAIL: no controls read from qvhost info"; exit 1; }
  failures=0 row=0
  while IFS=$'\t' read -r rate settings; do
    [[ -z "$rate" || "$rate" == \#* ]] && continue
    row=$((row + 1))
    demo="$work/demo-$rate.wav"
    [ -f "$demo" ] || "$qvhost" demo -o "$demo" --rate "$rate" --bits 32 >/dev/null || exit 1
    sets=() ; for s in $settings; do sets+=(--set "$s"); done
    ref="$work/ref-$row.wav"
    "$qvhost" render "$qvp" -i "$demo" -o "$ref" --tail 0 --bits 32 "${sets[@]}" >/dev/null ||
      { echo "FAIL: qvhost render, row $row"; exit 1; }
    runs=()
    case "$host" in
      lv2apply)
        args=(); for s in $settings; do args+=(-c "${s%%=*}" "${s#*=}"); done
        runs+=("lv2apply|lv2apply -i $demo -o $work/out.wav ${args[*]} $uri") ;;
      lv2file)
        args=(); for s in $settings; do args+=(-p "${s%%=*}:${s#*=}"); done
        for b in 1 64 512 4097; do
          runs+=("lv2file -b $b|lv2file -i $demo -o $work/out.wav -b $b ${args[*]} $uri")
        done ;;
      ecasound)
        values=()
        for c in "${controls[@]}"; do
          name="${c%% *}" value="${c#* }"
          for s in $settings; do [ "${s%%=*}" = "$name" ] && value="${s#*=}"; done
          values+=("$value")
        done
        values+=(1)  # the bypass port: enabled (ecasound would set it to 0)
        list="$(IFS=,; echo "${values[*]}")"
        runs+=("ecasound -b:1024|ecasound -q -b:1024 -f:f32_le,1,$rate -i $demo -o $work/out.wav -elv2:$uri,$list") ;;
    esac
    for r in "${runs[@]}"; do
      label="${r%%|*}" cmd="${r#*|}"
      rm -f "$work/out.wav"
      if ! $cmd > "$work/host.log" 2>&1 || [ ! -s "$work/out.wav" ]; then
        cat "$work/host.log"
        echo "FAIL: $label, $rate Hz, ${settings:-defaults}: the host failed"
        failures=$((failures + 1))
        continue
      fi
      if result="$("$qvhost" compare "$ref" "$work/out.wav" 2>&1)"; then
        echo "same: $label, $rate Hz, ${settings:-defaults}"
      else
        echo "$result"
        echo "FAIL: $label, $rate Hz, ${settings:-defaults}: differs from qvhost render"
        failures=$((failures + 1))
      fi
    done
  done < "${QV_LV2_SETTINGS:-$here/settings.tsv}"
  [ "$failures" -eq 0 ] || exit 1
  [ "$row" -gt 0 ] || { echo "FAIL: no settings rows"; exit 1; }
  echo "PASS: $host bit-identical with qvhost render on $row rows"
  ;;
*)
  echo "usage: $0 turtle|info|version|symbols|presets|render QVHOST QVP BUNDLE_PARENT URI [ARG]"
  exit 2
  ;;
esac
