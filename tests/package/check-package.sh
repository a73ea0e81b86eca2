#!/usr/bin/env bash
# Builds the Debian packages from a finished build (radadodev and
# radadodev-sim), unpacks them into a scratch root and checks what a station
# gets from them: the engine runs, the demo passes with the unpacked programs
# and sample data, the configuration and the service unit are as installed,
# and the maintainer scripts start nothing that was not running.
#
#   check-package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$(realpath "$1")
source=$(realpath "$2")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/radado-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

echo "== cpack"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
deb=$(ls "$scratch"/out/radadodev_*.deb 2>/dev/null || true)
sim_deb=$(ls "$scratch"/out/radadodev-sim_*.deb 2>/dev/null || true)
if [ "$(ls "$scratch"/out/*.deb | wc -l)" -ne 2 ] || [ ! -f "$deb" ] || [ ! -f "$sim_deb" ]; then
    ls -l "$scratch/out" >&2
    echo "FAIL: expected radadodev and radadodev-sim" >&2
    exit 1
fi
for package in "$deb" "$sim_deb"; do
    echo "   $(basename "$package"), $(stat -c %s "$package") bytes"
done

echo "== control"
dpkg-deb --field "$deb" Package Version Depends
dpkg-deb --field "$sim_deb" Package Version Depends
[ "$(dpkg-deb --field "$deb" Package)" = radadodev ] || fail "package name"
[ "$(dpkg-deb --field "$sim_deb" Package)" = radadodev-sim ] || fail "sim package name"
depends=$(dpkg-deb --field "$deb" Depends)
for library in libcjson libwolfssl liblxi libtirpc iputils-ping; do
    [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
[[ "$(dpkg-deb --field "$sim_deb" Depends)" == *"radadodev (= $(dpkg-deb --field "$deb" Version))"* ]] ||
    fail "radadodev-sim does not depend on this radadodev: $(dpkg-deb --field "$sim_deb" Depends)"
# A summary line, then paragraphs: lines of one space and a dot between them.
description=$(dpkg-deb --field "$deb" Description)
grep -qx ' \.' <<<"$description" || fail "the description has no second paragraph: $description"
controls=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
for script in postinst prerm postrm; do
    [[ " $controls" == *" $script "* ]] || fail "the package has no $script script"
done
for script in preinst config triggers; do
    [[ " $controls" != *" $script "* ]] || fail "the package has a $script script"
done
sim_controls=$(dpkg-deb --ctrl-tarfile "$sim_deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
for script in preinst postinst prerm postrm config triggers; do
    [[ " $sim_controls" != *" $script "* ]] || fail "radadodev-sim has a $script script"
done
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
[ "$conffiles" = /etc/radadodev/fab.cfg ] || fail "conffiles: '$conffiles'"

echo "== maintainer scripts, on a systemd of their own"
# Each script runs with /run/systemd/system pointing at a directory here and
# a systemctl that writes down what it was asked.
scripts="$scratch/control"
mkdir -p "$scripts/bin" "$scripts/systemd"
dpkg-deb --control "$deb" "$scripts/deb"
printf '#!/bin/sh\necho "$*" >>"%s/calls"\n' "$scripts" >"$scripts/bin/systemctl"
chmod +x "$scripts/bin/systemctl"
maintainer_calls() {  # script, arguments...: prints the systemctl calls
    local script=$1
    shift
    rm -f "$scripts/calls"
    sed "s|/run/systemd/system|$scripts/systemd|" "$scripts/deb/$script" >"$scripts/$script"
    PATH="$scripts/bin:$PATH" sh "$scripts/$script" "$@" || fail "$script $* exited with $?"
    if [ -f "$scripts/calls" ]; then tr '\n' ';' <"$scripts/calls"; fi
}
check_calls() {  # expected calls, script, arguments...
    local expected=$1 got
    shift
    got=$(maintainer_calls "$@")
    [ "$got" = "$expected" ] || fail "$*: systemctl '$got', expected '$expected'"
}
check_calls "daemon-reload;" postinst configure
check_calls "daemon-reload;try-restart radadodev.service radado-web.service;" postinst configure 46.41
check_calls "stop radadodev.service radado-web.service;" prerm remove
check_calls "" prerm upgrade 46.43
check_calls "daemon-reload;" postrm remove
grep -hE 'systemctl +(enable|start)|deb-systemd-helper +enable' "$scripts/deb/postinst" "$scripts/deb/prerm" \
    "$scripts/deb/postrm" && fail "a maintainer script enables or starts the service"

echo "== unpacked"
root="$scratch/root"
dpkg -x "$deb" "$root"
dpkg -x "$sim_deb" "$root"
for package in radadodev radadodev-sim; do
    for file in copyright changelog.Debian.gz; do
        [ -s "$root/usr/share/doc/$package/$file" ] || fail "no /usr/share/doc/$package/$file"
    done
done
dpkg -c "$deb" | grep -qE 'usr/bin/radado-(sim|demo)' && fail "the engine's package holds the virtual station"
for path in usr/bin/radadodev usr/bin/radctl usr/bin/radado-web usr/bin/radado-sim-dut usr/bin/radado-sim-instruments \
    usr/bin/radado-demo; do
    [ -x "$root/$path" ] || fail "/$path is not an installed program"
done
# The tests' namespace wrapper is theirs: the demo makes its namespace itself.
if find "$root" -name in-private-net.sh | grep -q .; then
    fail "a package holds the tests' namespace wrapper: $(find "$root" -name in-private-net.sh)"
fi
if find "$root" -path '*.wants/*' -o -path '*.requires/*' | grep -q .; then
    fail "the package enables a unit: $(find "$root" -path '*.wants/*' -o -path '*.requires/*')"
fi
cmp "$source/cfg/fab.cfg" "$root/usr/share/radadodev/fab.cfg" || fail "the sample configuration differs from cfg/fab.cfg"
cmp "$source/cfg/rssi_cal.bin" "$root/usr/share/radadodev/rssi_cal.bin" || fail "rssi_cal.bin differs"
station_cfg="$root/etc/radadodev/fab.cfg"
cmp "$source/cfg/fab-station.cfg" "$station_cfg" || fail "/etc/radadodev/fab.cfg is not the station template"
grep -q '"logDir": "/var/log/radadodev"' "$station_cfg" || fail "/etc/radadodev/fab.cfg does not log to /var/log/radadodev"
# The template must not pass for a station: its instrument addresses are to be set.
check_status=0
check_out=$("$root/usr/bin/radadodev" --check "$station_cfg" 2>&1) || check_status=$?
[ $check_status -eq 1 ] || fail "radadodev --check on the template exited $check_status"
for member in generatorIP analyzerIP; do
    grep -q "ERR: $member" <<<"$check_out" || fail "--check on the template does not name $member: $check_out"
done
[ "$(grep -cE 'ERR: [A-Za-z.0-9]+: ' <<<"$check_out")" -eq 2 ] || fail "--check on the template refuses more than the addresses: $check_out"

echo "== service unit"
# Where this build installs units: systemd's own directory for them.
unit_dir=$(sed -n 's/^RADADO_SYSTEMD_UNIT_DIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$unit_dir" ] || fail "the build names no directory for the service unit"
unit="$root${unit_dir:-/lib/systemd/system}/radadodev.service"
if [ -f "$unit" ]; then
    # The value of KEY in the unit, one line per occurrence.
    unit_values() { sed -n "s/^$1=//p" "$unit"; }
    [ "$(unit_values ExecStart)" = "/usr/bin/radadodev /etc/radadodev/fab.cfg" ] ||
        fail "ExecStart: '$(unit_values ExecStart)'"
    [ "$(unit_values ExecStartPre)" = "/usr/bin/radadodev --check /etc/radadodev/fab.cfg" ] ||
        fail "ExecStartPre: '$(unit_values ExecStartPre)'"
    [ "$(unit_values Restart)" = on-failure ] || fail "Restart: '$(unit_values Restart)'"
    [ -n "$(unit_values RestartSec)" ] || fail "no RestartSec"
    [ "$(unit_values LogsDirectory)" = radadodev ] || fail "LogsDirectory: '$(unit_values LogsDirectory)'"
    [ "$(unit_values StandardOutput)" = journal ] || fail "StandardOutput: '$(unit_values StandardOutput)'"
    [ "$(unit_values CapabilityBoundingSet)" = CAP_NET_RAW ] ||
        fail "CapabilityBoundingSet: '$(unit_values CapabilityBoundingSet)'"
    [[ " $(unit_values RestrictAddressFamilies) " == *" AF_PACKET "* ]] || fail "reset's AF_PACKET socket is not allowed"
    [[ " $(unit_values RestrictAddressFamilies) " == *" AF_INET "* ]] || fail "AF_INET is not allowed"
    [ "$(unit_values PrivateNetwork)" != yes ] || fail "PrivateNetwork would cut the station's network"
else
    fail "no ${unit_dir:-/lib/systemd/system}/radadodev.service"
fi

echo "== dashboard unit"
web_unit="$root${unit_dir:-/lib/systemd/system}/radado-web.service"
if [ -f "$web_unit" ]; then
    [ "$(sed -n 's/^ExecStart=//p' "$web_unit")" = "/usr/bin/radado-web --config /etc/radadodev/fab.cfg" ] ||
        fail "radado-web ExecStart: '$(sed -n 's/^ExecStart=//p' "$web_unit")'"
    grep -q -- '--listen' "$web_unit" && grep -q '^ExecStart=.*--listen' "$web_unit" &&
        fail "the dashboard unit listens beyond its default (loopback)"
    [ "$(sed -n 's/^CapabilityBoundingSet=//p' "$web_unit")" = "" ] || fail "the dashboard unit keeps capabilities"
else
    fail "no /lib/systemd/system/radado-web.service"
fi
dpkg-deb -f "$deb" Depends | grep -q 'libjs-chart.js' || fail "the package does not depend on libjs-chart.js"
"$root/usr/bin/radado-web" --help | grep -q -- '--listen ADDR:PORT' || fail "radado-web --help"

echo "== engine version"
if version=$("$root/usr/bin/radadodev" -v); then
    [ "$version" = "$("$build/src/radadodev" -v)" ] || fail "the unpacked engine says '$version'"
    echo "   $version"
else
    fail "radadodev -v"
fi

echo "== demo"
demo_status=0
"$root/usr/bin/radado-demo" --bin "$root/usr/bin" --data "$root/usr/share/radadodev" --work "$scratch/work" \
    >"$scratch/demo.out" 2>&1 || demo_status=$?
if [ $demo_status -eq 0 ]; then
    grep -q "^== demo PASSED" "$scratch/demo.out" || fail "the demo printed no PASSED summary"
    grep -q "identical to $root/usr/share/radadodev/rssi_cal.bin" "$scratch/demo.out" ||
        fail "the demo did not compare the loaded calibration file"
    grep -q "^first-pass yield " "$scratch/demo.out" || fail "the demo did not show the device passes (radctl duts)"
    [ -s "$scratch/work/logs/rssiA.log" ] || fail "the demo's engine wrote no runner log in the work directory"
else
    cat "$scratch/demo.out" >&2
    fail "radado-demo exited with status $demo_status"
fi

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "== package checks passed"
