#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks what an installer gets: the file list,
# the dependencies, the manual pages, the copyright file and the changelog, the desktop entry,
# the software-centre entry and the icons, the udev rule, and the programs themselves, unpacked
# from the package (no system install), answering their options, and the utility starting and
# stopping on the offscreen platform in a temporary data folder.
# Usage: package_test.sh BUILD_DIR VERSION APPSTREAM_ID
set -uo pipefail
build=$1
version=$2
appid=$3
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log" >&2
    echo "FAIL: cpack" >&2
    exit 1
fi
deb=$(ls "$tmp"/out/k7t-utility_"$version"_*.deb 2>/dev/null)
[ -f "$deb" ] || { ls "$tmp/out" >&2; echo "FAIL: no k7t-utility_${version}_<arch>.deb" >&2; exit 1; }

# What the package holds and needs.
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$tmp/files"
for f in /usr/bin/k7t-utility /usr/bin/k7t-devsim /usr/share/applications/k7t-utility.desktop \
         /usr/share/icons/hicolor/scalable/apps/k7t-utility.svg /usr/lib/udev/rules.d/70-k7t-ftdi-cable.rules \
         /usr/share/man/{man1,ru/man1}/k7t-utility.1.gz /usr/share/man/man1/k7t-devsim.1.gz \
         /usr/share/doc/k7t-utility/copyright /usr/share/doc/k7t-utility/changelog.gz \
         "/usr/share/metainfo/$appid.metainfo.xml" \
         /usr/share/icons/hicolor/{48x48,128x128,256x256}/apps/k7t-utility.png \
         /usr/share/k7t-utility/company-store.sql; do
    grep -qx "$f" "$tmp/files" || fail "package lacks $f"
done
[ "$(dpkg-deb -f "$deb" Package)" = k7t-utility ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libqt6core6 libqt6gui6 libqt6widgets6 qt6-qpa-plugins libqt6sql6-psql; do  # shlibdeps, the X11 plugin, the server's driver
    [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done

dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -e "$deb" "$tmp/control"
for script in postinst postrm; do
    sh -n "$tmp/control/$script" || fail "$script does not parse"
done

# Compressed as Debian wants it: gzip without a name or a time stamp (reproducible).
reproducible_gzip() {
    gzip -t "$1" 2>/dev/null || { fail "not gzip: $1"; return; }
    local header
    header=$(od -An -tx1 -N8 "$1" | tr -d ' \n')
    [ "${header:6:2}" = 00 ] && [ "${header:8:8}" = 00000000 ] || fail "gzip with a name or time stamp: $1"
}

# The copyright file in the machine-readable format, covering every file.
copyright=$tmp/root/usr/share/doc/k7t-utility/copyright
[ "$(head -n 1 "$copyright")" = 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ] \
    || fail "copyright file is not machine-readable"
grep -qx 'Files: \*' "$copyright" && grep -q '^Copyright: ' "$copyright" && grep -q '^License: ' "$copyright" \
    || fail "copyright file lacks Files: *, Copyright or License"

# The changelog: its latest entry is this version, signed by the package's maintainer.
changelog=$tmp/root/usr/share/doc/k7t-utility/changelog.gz
reproducible_gzip "$changelog"
[[ "$(zcat "$changelog" | head -n 1)" == "k7t-utility ($version) "*"; urgency="* ]] \
    || fail "changelog entry: $(zcat "$changelog" | head -n 1)"
zcat "$changelog" | grep -qF -- " -- $(dpkg-deb -f "$deb" Maintainer)  " || fail "changelog not signed by the maintainer"

# The manual pages (k7t-utility in Russian too) render without warnings, and each describes
# every option and fault mode that its program's --help names.
bin=$tmp/root/usr/bin
for page in man1/k7t-utility man1/k7t-devsim ru/man1/k7t-utility; do
    program=${page##*/}
    text=$tmp/${page//\//_}.txt
    file=$tmp/root/usr/share/man/$page.1.gz
    reproducible_gzip "$file"
    zcat "$file" | LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -l - 2>"$tmp/man.err" | col -b >"$text"
    [ -s "$tmp/man.err" ] && fail "$page.1 warnings: $(cat "$tmp/man.err")"
    grep -q "$program $version" "$text" || fail "$page.1 is not of version $version"
    if [[ "$page" == man1/* ]]; then
        grep -q "^NAME" "$text" && grep -q "^EXIT STATUS" "$text" && grep -q "^FILES" "$text" \
            && grep -q "^CABLE SET-UP" "$text" || fail "$page.1 lacks a section"
    fi
    names=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen "$bin/$program" --help \
            | grep -oE -- '(^|[ ,])--?[a-z][a-z-]*' | sed 's/^[ ,]//' | sort -u)
    [ -n "$names" ] || fail "$program --help names no option"
    if [ "$program" = k7t-devsim ]; then
        names+=" $(env -u DISPLAY "$bin/$program" --help | sed -n '/^Fault modes/,/^STEP/p' \
                   | grep -oE '^  [a-z]+' | tr -d ' ')"
    fi
    for name in $names; do
        grep -qE -- "(^|[^a-z-])$name([^a-z-]|\$)" "$text" || fail "$page.1 lacks $name"
    done
done

# The software-centre entry: valid, for the desktop entry in the package, with this version's
# release and the Russian texts.
metainfo=$tmp/root/usr/share/metainfo/$appid.metainfo.xml
if ! appstreamcli validate --no-net "$metainfo" >"$tmp/appstream.log" 2>&1; then
    cat "$tmp/appstream.log" >&2
    fail "appstreamcli validate"
fi
grep -q "<id>$appid</id>" "$metainfo" || fail "metainfo id"
grep -q '<launchable type="desktop-id">k7t-utility.desktop</launchable>' "$metainfo" || fail "metainfo launchable"
grep -q "<release version=\"$version\" date=\"[0-9-]*\"/>" "$metainfo" || fail "metainfo release of $version"
for tag in name summary; do
    grep -q "<$tag xml:lang=\"ru\">" "$metainfo" || fail "metainfo lacks the Russian $tag"
done

# The icons: PNGs of their folders' sizes beside the SVG.
for size in 48 128 256; do
    file -b "$tmp/root/usr/share/icons/hicolor/${size}x${size}/apps/k7t-utility.png" \
        | grep -q "^PNG image data, $size x $size," || fail "icon ${size}x$size"
done

# The desktop entry: valid, named in Russian and untranslated, and starting the utility in the
# installer's data folder.
desktop=$tmp/root/usr/share/applications/k7t-utility.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
for key in Name GenericName Comment; do
    grep -q "^$key=[A-Za-z]" "$desktop" && grep -q "^$key\[ru\]=" "$desktop" || fail "desktop entry $key"
done
grep -qx 'Name\[ru\]=Утилита программирования УОО K7T' "$desktop" || fail "desktop entry Russian name"
grep -qx 'Exec=k7t-utility --user-data' "$desktop" || fail "desktop entry command"
grep -qx 'Icon=k7t-utility' "$desktop" || fail "desktop entry icon"
grep -qx 'Categories=Utility;' "$desktop" || fail "desktop entry category"
grep -q '<svg' "$tmp/root/usr/share/icons/hicolor/scalable/apps/k7t-utility.svg" || fail "icon is not SVG"

# The udev rule: every rule line is an FTDI tty, handed to the seat's user, ignored by
# ModemManager; the usual single- and multi-port cables are all there.
rules=$tmp/root/usr/lib/udev/rules.d/70-k7t-ftdi-cable.rules
products=
while IFS= read -r line; do
    [[ -z "$line" || "$line" == \#* ]] && continue
    IFS=',' read -ra keys <<<"$line"
    got=
    for key in "${keys[@]}"; do
        key=${key#"${key%%[! ]*}"}
        case "$key" in
            'SUBSYSTEM=="tty"') got+=S ;;
            'ATTRS{idVendor}=="0403"') got+=V ;;
            ATTRS\{idProduct\}==\"????\") got+=P; products+=" ${key:19:4}" ;;
            'TAG+="uaccess"') got+=U ;;
            'ENV{ID_MM_DEVICE_IGNORE}="1"') got+=M ;;
            *) fail "unexpected key in udev rule: $key" ;;
        esac
    done
    [ "$got" = SVPUM ] || fail "udev rule line lacks keys (has $got): $line"
done <"$rules"
for id in 6001 6010 6011 6014 6015; do
    [[ "$products" == *" $id"* ]] || fail "udev rule lacks product $id"
done

# The unpacked programs answer their options without a window (no display here).
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
out=$("$bin/k7t-utility" --version) || fail "--version exit code"
[ "$out" = "k7t-utility $version" ] || fail "--version says: $out"
"$bin/k7t-utility" --help | grep -q -- '--user-data' || fail "--help lacks --user-data"
"$bin/k7t-utility" --bogus >"$tmp/out.txt" 2>"$tmp/err.txt"
rc=$?
[ $rc -eq 2 ] || fail "unknown option exit code $rc"
[ "$(wc -l <"$tmp/err.txt")" -eq 1 ] && [ ! -s "$tmp/out.txt" ] || fail "unknown option: not one line on stderr"
"$bin/k7t-devsim" --help | grep -q 'Fault modes' || fail "k7t-devsim --help lacks the fault modes"
out=$("$bin/k7t-devsim" --version) || fail "k7t-devsim --version exit code"
[ "$out" = "k7t-devsim $version" ] || fail "k7t-devsim --version says: $out"
"$bin/k7t-devsim" --firmware 2.10 >/dev/null 2>&1
rc=$?
[ $rc -eq 2 ] || fail "k7t-devsim --firmware 2.10: exit code $rc"

# Started as the desktop entry starts it, the utility makes its data folder (0700) and works
# there; SIGTERM ends it cleanly once it has set up its stop handling after the windows.
export XDG_DATA_HOME=$tmp/xdg
mkdir -p "$tmp/cwd"
cd "$tmp/cwd"
"$bin/k7t-utility" -platform offscreen --user-data &
pid=$!
ready=
for _ in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || break
    caught=$(awk '/^SigCgt:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    if [ -n "$caught" ] && (( (16#$caught >> 14) & 1 )); then ready=1; break; fi  # SIGTERM is 15
    sleep 0.1
done
if [ -n "$ready" ]; then
    [ "$(readlink "/proc/$pid/cwd")" = "$XDG_DATA_HOME/k7t-utility" ] || fail "works in $(readlink "/proc/$pid/cwd")"
    kill -TERM "$pid"
fi
rc=
for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; rc=$?; break; }
    sleep 0.1
done
[ -n "$ready" ] || fail "the utility did not start (exit code ${rc:-none})"
[ "$rc" = 0 ] || fail "the utility did not end cleanly on SIGTERM (exit code ${rc:-still running})"
[ -n "$rc" ] && pid=
[ "$(stat -c %a "$XDG_DATA_HOME/k7t-utility" 2>/dev/null)" = 700 ] || fail "data folder is not 0700"
[ -z "$(ls -A "$tmp/cwd")" ] || fail "files left in the starting folder: $(ls -A "$tmp/cwd")"

[ $failures -eq 0 ] && echo "package $(basename "$deb") checked"
exit $((failures > 0))
