#!/usr/bin/env bash
# The install and the .deb: `cmake --install` into a scratch root puts every
# piece where a desktop and the programs look for it, the installed command
# line finds its data file and its validator under the prefix, the desktop
# files validate, the completion completes, and cpack makes a package with
# its dependencies declared that lintian finds no error in.
#   packaging.sh CLI SOURCE_DIR [CACHE_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_tools cmake cpack dpkg-deb desktop-file-validate appstreamcli xmllint lintian

build_dir=$(dirname "$cli")
[[ -f $build_dir/CPackConfig.cmake ]] || fail "no CPackConfig.cmake beside $cli"
window=yes
grep -q '^SNAPSALVAGE_WINDOW:BOOL=OFF' "$build_dir/CMakeCache.txt" && window=no
app_id=io.github.snapsalvage.Snapsalvage

# --- cmake --install into a scratch root ------------------------------------
root=$work/root
DESTDIR=$root cmake --install "$build_dir" --prefix /usr >"$work/install.log" ||
  fail "cmake --install failed: $(cat "$work/install.log")"
usr=$root/usr

expected=(
  bin/snapsalvage-cli libexec/snapsalvage/snapsalvage-validate share/snapsalvage/Snapsalvage.dll
  share/man/man1/snapsalvage-cli.1.gz share/bash-completion/completions/snapsalvage-cli
  share/doc/snapsalvage/copyright share/doc/snapsalvage/changelog.gz
)
if [[ $window == yes ]]; then
  expected+=(
    bin/snapsalvage share/man/man1/snapsalvage.1.gz
    share/applications/$app_id.desktop share/metainfo/$app_id.metainfo.xml
    share/icons/hicolor/scalable/apps/$app_id.svg share/polkit-1/actions/$app_id.policy
  )
  for size in 16 32 48 64 128 256; do
    expected+=(share/icons/hicolor/${size}x$size/apps/$app_id.png)
  done
fi
for path in "${expected[@]}"; do
  [[ -s $usr/$path ]] || fail "the install lacks $path"
done
for program in bin/snapsalvage-cli libexec/snapsalvage/snapsalvage-validate; do
  [[ -x $usr/$program ]] || fail "$program is not executable"
done
# Only the programs in bin: a data file or helper beside them is the build
# tree's layout, which the installed programs must not need.
want_bin="snapsalvage-cli"
[[ $window == yes ]] && want_bin="snapsalvage snapsalvage-cli"
[[ $(ls "$usr/bin" | tr '\n' ' ') == "$want_bin " ]] || fail "bin holds: $(ls "$usr/bin")"

if [[ $window == yes ]]; then
  for size in 16 32 48 64 128 256; do
    png=$usr/share/icons/hicolor/${size}x$size/apps/$app_id.png
    # Width and height are the two big-endian words at bytes 16 and 20.
    dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
    [[ $dims == "${size}x$size" ]] || fail "icon ${size}x$size is $dims"
  done
  desktop-file-validate "$usr/share/applications/$app_id.desktop" >"$work/v.txt" 2>&1 ||
    fail "desktop-file-validate: $(cat "$work/v.txt")"
  grep -qxF 'Exec=snapsalvage' "$usr/share/applications/$app_id.desktop" ||
    fail "the desktop entry does not start snapsalvage"
  appstreamcli validate --no-net "$usr/share/metainfo/$app_id.metainfo.xml" >"$work/v.txt" 2>&1 ||
    fail "appstreamcli validate: $(cat "$work/v.txt")"
  policy=$usr/share/polkit-1/actions/$app_id.policy
  xmllint --noout "$policy" || fail "the polkit policy is no XML"
  # pkexec matches the program by its full installed path.
  grep -qF '"org.freedesktop.policykit.exec.path">/usr/bin/snapsalvage<' "$policy" ||
    fail "the policy does not name /usr/bin/snapsalvage: $(grep exec.path "$policy")"
  grep -qF '"org.freedesktop.policykit.exec.allow_gui">true<' "$policy" ||
    fail "the policy does not allow a window"
fi

# --- the installed command line ---------------------------------------------
installed=$usr/bin/snapsalvage-cli
"$installed" --help >"$work/help.txt" || fail "installed --help failed"
"$cli" --help | cmp -s - "$work/help.txt" || fail "installed --help differs from the build's"

# Every option --help lists is in the manual page and in the completion.
options=$(grep -o -- '--[a-z][a-z-]*' "$work/help.txt" | sort -u)
[[ -n $options ]] || fail "no option found in --help"
zcat "$usr/share/man/man1/snapsalvage-cli.1.gz" >"$work/man.txt"
for option in $options; do
  grep -qF -- "$option" "$work/man.txt" || fail "the manual page lacks $option"
  grep -qF -- "$option" "$usr/share/bash-completion/completions/snapsalvage-cli" ||
    fail "the completion lacks $option"
done

# A WebP among zeros: the extended rules hand it to the validator, whose
# verdict "decoded" shows the installed program found it under libexec; the
# data file it found under share, or it would have refused to run.
convert -size 64x48 gradient:red-blue "$work/photo.webp"
head -c 1048576 /dev/zero >"$work/card.img"
dd if="$work/photo.webp" of="$work/card.img" bs=512 seek=128 conv=notrunc status=none
"$installed" info "$work/card.img" >"$work/info.txt" 2>&1 ||
  fail "installed info failed: $(cat "$work/info.txt")"
grep -qx 'Total Sectors: 2048' "$work/info.txt" || fail "installed info: $(cat "$work/info.txt")"
mkdir "$work/out-installed" "$work/out-build"
"$installed" rescue "$work/card.img" "$work/out-installed" --extended --types all --report-only \
  >/dev/null || fail "installed rescue failed"
"$cli" rescue "$work/card.img" "$work/out-build" --extended --types all --report-only >/dev/null ||
  fail "build tree's rescue failed"
grep -q ',decoded$' "$work/out-installed/snapsalvage-report.csv" ||
  fail "the installed program's validator did not decode: $(cat "$work/out-installed/snapsalvage-report.csv")"
cmp -s "$work/out-build/snapsalvage-report.csv" "$work/out-installed/snapsalvage-report.csv" ||
  fail "the installed program's report differs from the build tree's"

# --- bash completion ----------------------------------------------------------
[[ -f /usr/share/bash-completion/bash_completion ]] ||
  fail "missing bash-completion (run tools/install_deps.sh)"
complete_line() { # words... -> the candidates, one a line
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$0"
    compopt() { :; }  # works only under a real completion
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _snapsalvage_cli snapsalvage-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' \
    "$usr/share/bash-completion/completions/snapsalvage-cli" "$@" | sort | tr '\n' ' '
}
while IFS='|' read -r words want; do
  # shellcheck disable=SC2086
  got=$(complete_line $words)
  [[ $got == "$want" ]] || fail "completing '$words': got '$got', expected '$want'"
done <<'EOF'
snapsalvage-cli r|rescue 
snapsalvage-cli rescue a b --re|--reason --report-only 
snapsalvage-cli rescue a b --reason f|formatted 
snapsalvage-cli rescue a b --types jpg,h|jpg,heic 
snapsalvage-cli backup a b --f|--first --force 
snapsalvage-cli view a --|--partition 
EOF

# --- the .deb -----------------------------------------------------------------
cpack --config "$build_dir/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
deb=$(ls "$work"/deb/snapsalvage_*.deb)
dpkg-deb -I "$deb" >"$work/control.txt"
depends=$(grep '^ Depends:' "$work/control.txt") || fail "the package declares no Depends"
# What the validator's decoders and the window link must be named.
libraries=(libqt6core6 libqt6gui6 libheif1 libwebp7 libqpdf libavcodec libavformat libjpeg62-turbo)
[[ $window == yes ]] && libraries+=(libqt6widgets6 qt6-qpa-plugins)
for library in "${libraries[@]}"; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents.txt"
for path in "${expected[@]}"; do
  grep -qxF "./usr/$path" "$work/contents.txt" || fail "the package lacks /usr/$path"
done

# Unpacked as dpkg would, the program runs from where the package puts it.
dpkg-deb -x "$deb" "$work/unpacked"
"$work/unpacked/usr/bin/snapsalvage-cli" --help | cmp -s - "$work/help.txt" ||
  fail "the packaged snapsalvage-cli --help differs"
"$work/unpacked/usr/bin/snapsalvage-cli" info "$work/card.img" >/dev/null ||
  fail "the packaged snapsalvage-cli does not find its data file"

# Lintian's warnings are reported; its errors fail.
lintian --no-tag-display-limit "$deb" >"$work/lintian.txt" 2>/dev/null || true
sed 's/^/lintian: /' "$work/lintian.txt"
! grep -q '^E:' "$work/lintian.txt" || fail "lintian found errors"
echo "PASS: install tree, installed programs, desktop files, completion, .deb"
