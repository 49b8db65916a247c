#!/usr/bin/env bash
# The Debian package and the staged install: cpack makes one .deb holding
# exactly the service, its configuration (a conffile), the unit and the
# examples; the packaged service runs; its dependencies come from the
# libraries it links; `DESTDIR=... cmake --install` puts the same files in
# the same places.
#
#   package_deb.sh SOURCE_DIR BUILD_DIR TRADELOOM_OPENAI
set -euo pipefail
src=$1 build=$2 bin=$3
. "$(dirname "$0")/shell_util.sh"

for tool in cpack dpkg-deb dpkg-shlibdeps objdump; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done

# What the package holds, and where it comes from.
expected="etc/tradeloom/openai.yml examples/openai.yml
usr/bin/tradeloom-openai -
usr/lib/systemd/system/tradeloom-openai.service examples/tradeloom-openai.service
usr/share/doc/tradeloom-openai/examples/config.yml examples/config.yml
usr/share/doc/tradeloom-openai/examples/tradeloom-openai.rules.yml examples/tradeloom-openai.rules.yml"

# Checks that the tree under $1 holds exactly the expected files, each the
# same as its source.
check_tree() {
  local root=$1 what=$2 path from
  diff <(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort) <(echo "$expected" | cut -d' ' -f1 | sort) ||
    die "$what: not the expected files (< has, > expected)"
  while read -r path from; do
    [ "$from" = - ] || cmp -s "$root/$path" "$src/$from" || die "$what: /$path is not $from"
  done <<<"$expected"
}

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  die "cpack failed"
}
debs=("$work"/out/*.deb)
((${#debs[@]} == 1)) || die "cpack made ${#debs[@]} packages"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "tradeloom-openai_${version}_$(dpkg --print-architecture).deb" ] ||
  die "package file name $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = tradeloom-openai ] || die "package name $(dpkg-deb -f "$deb" Package)"

dpkg-deb -x "$deb" "$work/root"
check_tree "$work/root" "the package"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/tradeloom/openai.yml ] ||
  die "conffiles: $(cat "$work/control/conffiles")"

packaged=$work/root/usr/bin/tradeloom-openai
! objdump -h "$packaged" | grep '\.debug_info' >/dev/null || die "the packaged service is not stripped"
out=$("$packaged" -version 2>&1) || die "tradeloom-openai -version: exit status $?: $out"
[ "$(head -n1 <<<"$out")" = "tradeloom-openai $version" ] ||
  die "tradeloom-openai -version says \"$(head -n1 <<<"$out")\", the package is $version"

# Each library the service links brings its package.
depends=$(dpkg-deb -f "$deb" Depends)
needed=$(objdump -p "$bin" | awk '$1 == "NEEDED" { print $2 }')
want="libnghttp2-14 libssl3 libyaml-0-2"
grep -q '^libprometheus-cpp-core\.' <<<"$needed" && want="$want libprometheus-cpp-core1.0"
grep -q '^libsystemd\.' <<<"$needed" && want="$want libsystemd0"
for p in $want; do
  grep -Eq "(^|, )$p( |,|$)" <<<"$depends" || die "Depends lacks $p: $depends"
done

# The staged install, from the same build.
DESTDIR=$work/staged cmake --install "$build" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  die "cmake --install failed"
}
check_tree "$work/staged" "DESTDIR=... cmake --install"
cmp -s "$work/staged/usr/bin/tradeloom-openai" "$bin" || die "the staged service is not the built one"

echo "$(basename "$deb"): Depends: $depends"
