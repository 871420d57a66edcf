#!/usr/bin/env bash
# The installer under Wine, each case in a fresh prefix copied from a template made once.
#   installer_test.sh WORK_DIR template
#   installer_test.sh WORK_DIR CASE SETUP_EXE [OLD_SETUP_EXE]
# CASE: clean | same-as-ferrox | upgrade | other-proxy | while-running
set -uo pipefail

work=$1
case_name=$2
template=$work/template
export WINEARCH=win64 WINEDEBUG=-all
# No menu entries in the Unix desktop, no Mono/Gecko prompts, no debugger.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
export LANG=en_US.UTF-8

clsid='{503B2915-EEAE-4830-AC1B-5206117E2440}'
our_proxy='{8DF8C03A-EEF5-47E6-BBB9-410E10A0D4DE}'
iid_server='{39C13A4D-011E-11D0-9675-0020AFD8ADB3}'
iid_browse='{39227004-A18F-4B57-8B0A-5235670F4468}'
other_proxy='{0C0E1F9A-2B8D-4C55-9F27-6A3E1D2B4C77}'

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }

# Every case on an Xvfb of its own: Wine sessions of two prefixes on one display get in each
# other's way, and the build's tests run on the caller's.
. "$(dirname "${BASH_SOURCE[0]}")/../../tools/xvfb.sh"
xvfb_pid=
own_display() {
  fx_xvfb_start
  xvfb_pid=$FX_XVFB_STARTED_PID
  export DISPLAY=$FX_XVFB_STARTED_DISPLAY
}

if [ "$case_name" = template ]; then
  [ -f "$template/.done" ] && exit 0
  own_display
  rm -rf "$template"
  mkdir -p "$template"
  WINEPREFIX=$template wineboot -i </dev/null >/dev/null 2>&1
  WINEPREFIX=$template wineserver -w
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid"
  [ -f "$template/system.reg" ] || { echo "FAIL: wineboot made no prefix"; exit 1; }
  touch "$template/.done"
  exit 0
fi

setup=$3
old_setup=${4:-}
[ -f "$template/.done" ] || { echo "FAIL: no template prefix in $template"; exit 1; }
export WINEPREFIX=$work/$case_name
finish() {
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  rm -rf "$WINEPREFIX"
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
}
trap finish EXIT
rm -rf "$WINEPREFIX"
cp -a "$template" "$WINEPREFIX"
own_display

program_files=$WINEPREFIX/drive_c/Program\ Files/Ferrox
start_menu=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Ferrox
installed=(ferrox.exe ferrox_ps.dll calibro.exe opcclient.exe ru-RU.en.kdict demo.koc uninstall.exe)

w() { wine "$@" </dev/null; }
# Registry changes reach the prefix's files when its server ends.
settle() { wineserver -w; }

# The registry (wine's own hardware entries left out) and the files of drive C.
snapshot() {
  settle
  local f
  for f in system user; do
    awk '/^\[/ { skip = ($0 ~ /^\[(System|Hardware)\\\\/ || $0 ~ /NetworkCards/); sub(/\] [0-9]+$/, "]") }
         /^#time=/ { next }
         !skip { print }' \
      "$WINEPREFIX/$f.reg"
  done >"$1.reg"
  # An uninstaller that ran from a temporary copy deletes that copy at the next restart; the
  # crash-dump folder is Ferrox's own, made at its start for the user, not the installer's.
  (cd "$WINEPREFIX/drive_c" && find . | grep -v -e '^\./users/[^/]*/Temp/~nsu' -e '^\./users/[^/]*/AppData/Local/Korvex' |
    sort) >"$1.files"
}

same_snapshot() {
  local d
  d=$(diff "$1.reg" "$2.reg"; diff "$1.files" "$2.files")
  [ -z "$d" ] || { echo "$d" | head -40; return 1; }
}

# A key's values, or its absence, from the prefix's files (after settle).
reg_section() {
  settle
  WANT=$(printf '%s' "$1" | tr 'A-Z' 'a-z') awk '
    /^\[/ { name = $0; sub(/^\[/, "", name); sub(/\] [0-9]+$/, "", name); sub(/\]$/, "", name)
            gsub(/\\\\/, "\\", name); on = (tolower(name) == ENVIRON["WANT"]); if (on) found = 1; next }
    /^#time=/ { next }
    on && NF { print }
    END { if (!found) print "(no key)" }' "$WINEPREFIX/system.reg"
}

# The server's entries, all of them, in one text.
server_entries() {
  local k
  for k in "Software\\Classes\\Korvex.OPC.1" "Software\\Classes\\Korvex.OPC.1\\CLSID" \
    "Software\\Classes\\Korvex.OPC.1\\OPC\\Vendor" "Software\\Classes\\CLSID\\$clsid" \
    "Software\\Classes\\CLSID\\$clsid\\ProgID" "Software\\Classes\\CLSID\\$clsid\\LocalServer32" \
    "Software\\Classes\\CLSID\\$clsid\\Implemented Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}" \
    "Software\\Classes\\CLSID\\$clsid\\Implemented Categories\\{CC603642-66D7-48F1-B69A-B625E73652D7}" \
    "Software\\Classes\\AppId\\$clsid" "Software\\Classes\\AppId\\ferrox.exe"; do
    echo "[$k]"
    reg_section "$k"
  done
}

settings() { reg_section "Software\\KORVEX\\Meridan"; }

proxy_of() { reg_section "Software\\Classes\\Interface\\$1\\ProxyStubClsid32"; }

# Starts the installed Ferrox and waits for its registration, which it writes after it has taken
# its single-instance mutex.
start_ferrox() {
  wine 'C:\Program Files\Ferrox\ferrox.exe' </dev/null >/dev/null 2>&1 &
  for _ in $(seq 100); do
    wine reg query 'HKCR\AppId\ferrox.exe' /v AppID </dev/null >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

install() {
  w "$@"
  local rc=$?
  settle
  return $rc
}

uninstall_from() {
  w "$1\\uninstall.exe" /S
  local rc=$?
  settle # the uninstaller finishes in a temporary copy of itself
  return $rc
}

status_works() {
  # Into a file: Wine's background processes would hold a pipe open.
  local out=$WINEPREFIX.status
  timeout 120 wine "$1\\opcclient.exe" status </dev/null >"$out" 2>&1
  local rc=$?
  wineserver -k >/dev/null 2>&1 # Ferrox keeps running with its window
  settle
  [ $rc -eq 0 ] && grep -q '^state: OPC_STATUS_RUNNING' "$out" || { cat "$out"; return 1; }
}

files_installed() {
  local f
  for f in "${installed[@]}"; do
    [ -f "$1/$f" ] || { echo "missing $1/$f"; return 1; }
  done
  for f in Ferrox.lnk Calibro.lnk "Uninstall Ferrox.lnk"; do
    [ -f "$start_menu/$f" ] || { echo "missing Start menu entry $f"; return 1; }
  done
}

uninstall_entry() {
  reg_section "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ferrox"
}

case $case_name in
clean)
  snapshot "$work/clean.before"
  check "silent install" install "$setup" /S
  check "files and Start menu entries" files_installed "$program_files"
  check "server path quoted" grep -qxF '@="\"C:\\Program Files\\Ferrox\\ferrox.exe\""' \
    <(reg_section "Software\\Classes\\CLSID\\$clsid\\LocalServer32")
  check "our proxy/stub" grep -qF "@=\"$our_proxy\"" <(proxy_of "$iid_server")
  check "uninstall entry" grep -qF '"DisplayVersion"="' <(uninstall_entry)
  check "the settings key, which Ferrox only opens" test "$(settings)" = ""
  check "activation by ProgID: opcclient status" status_works 'C:\Program Files\Ferrox'
  check "silent uninstall" uninstall_from 'C:\Program Files\Ferrox'
  snapshot "$work/clean.after"
  check "nothing of the installation left" same_snapshot "$work/clean.before" "$work/clean.after"
  ;;
same-as-ferrox)
  check "silent install" install "$setup" /S
  server_entries >"$work/entries.installer"
  # Take the entries away, then let Ferrox write its own at its start.
  for k in "HKCR\\Korvex.OPC.1" "HKCR\\CLSID\\$clsid" "HKCR\\AppId\\$clsid" "HKCR\\AppId\\ferrox.exe"; do
    w reg delete "$k" /f >/dev/null 2>&1
  done
  settle
  check "entries removed" grep -qx '(no key)' <(reg_section "Software\\Classes\\CLSID\\$clsid")
  start_ferrox
  sleep 1 # the entry checked is the last of them
  wineserver -k
  server_entries >"$work/entries.ferrox"
  check "installer writes what Ferrox writes" diff "$work/entries.installer" "$work/entries.ferrox"
  check "Ferrox wrote its entries" grep -qF 'LocalServer32' "$work/entries.ferrox"
  ! grep -qF '(no key)' "$work/entries.ferrox" || fail "an entry missing after Ferrox started"
  ;;
upgrade)
  snapshot "$work/upgrade.before"
  check "older version installed" install "$old_setup" /S '/D=C:\FerroxOld'
  check "older version's own file" test -f "$WINEPREFIX/drive_c/FerroxOld/old-only.txt"
  w reg add 'HKLM\SOFTWARE\KORVEX\Meridan' /v opcLastCfg /d 'C:\plant\line1.koc' /f >/dev/null 2>&1
  check "install over it" install "$setup" /S
  check "same folder, new files" files_installed "$WINEPREFIX/drive_c/FerroxOld"
  check "older files gone" test ! -e "$WINEPREFIX/drive_c/FerroxOld/old-only.txt"
  check "nothing in Program Files" test ! -e "$program_files"
  check "new version registered" grep -qF '"DisplayVersion"="'"$FX_VERSION"'"' <(uninstall_entry)
  check "server path" grep -qxF '@="C:\\FerroxOld\\ferrox.exe"' \
    <(reg_section "Software\\Classes\\CLSID\\$clsid\\LocalServer32")
  check "the operator's settings kept" grep -qxF '"opcLastCfg"="C:\\plant\\line1.koc"' <(settings)
  check "new ferrox.exe" cmp -s "$WINEPREFIX/drive_c/FerroxOld/ferrox.exe" "$FX_FERROX_EXE"
  check "opcclient status after the upgrade" status_works 'C:\FerroxOld'
  check "silent uninstall" uninstall_from 'C:\FerroxOld'
  snapshot "$work/upgrade.after"
  check "nothing of either version left" same_snapshot "$work/upgrade.before" "$work/upgrade.after"
  ;;
other-proxy)
  # Another OPC program's proxy/stub serves IOPCServer already.
  w reg add "HKCR\\Interface\\$iid_server" /ve /d IOPCServer /f >/dev/null 2>&1
  w reg add "HKCR\\Interface\\$iid_server\\NumMethods" /ve /d 9 /f >/dev/null 2>&1
  w reg add "HKCR\\Interface\\$iid_server\\ProxyStubClsid32" /ve /d "$other_proxy" /f >/dev/null 2>&1
  w reg add "HKCR\\CLSID\\$other_proxy\\InprocServer32" /ve /d 'C:\windows\system32\otherproxy.dll' /f >/dev/null 2>&1
  # The settings of an earlier installation made by other means.
  w reg add 'HKLM\SOFTWARE\KORVEX\Meridan' /v opcAlwaysLoadLast /t REG_DWORD /d 1 /f >/dev/null 2>&1
  snapshot "$work/other.before"
  check "silent install" install "$setup" /S
  check "the other proxy/stub keeps IOPCServer" grep -qF "@=\"$other_proxy\"" <(proxy_of "$iid_server")
  check "ours serves IOPCBrowse" grep -qF "@=\"$our_proxy\"" <(proxy_of "$iid_browse")
  check "silent uninstall" uninstall_from 'C:\Program Files\Ferrox'
  check "the other proxy/stub still serves IOPCServer" grep -qF "@=\"$other_proxy\"" <(proxy_of "$iid_server")
  check "ours is gone from IOPCBrowse" grep -qx '(no key)' <(proxy_of "$iid_browse")
  snapshot "$work/other.after"
  check "the machine as before" same_snapshot "$work/other.before" "$work/other.after"
  ;;
another-copy)
  check "silent install" install "$setup" /S
  # Another copy of Ferrox, elsewhere, registers itself at its start.
  mkdir -p "$WINEPREFIX/drive_c/Other"
  cp "$program_files/ferrox.exe" "$WINEPREFIX/drive_c/Other/ferrox.exe"
  w reg delete 'HKCR\AppId\ferrox.exe' /f >/dev/null 2>&1
  wine 'C:\Other\ferrox.exe' </dev/null >/dev/null 2>&1 &
  for _ in $(seq 100); do
    wine reg query 'HKCR\AppId\ferrox.exe' /v AppID </dev/null >/dev/null 2>&1 && break
    sleep 0.2
  done
  sleep 1 # the entry waited for is the last of them
  wineserver -k
  check "the other copy registered itself" grep -qxF '@="C:\\Other\\ferrox.exe"' \
    <(reg_section "Software\\Classes\\CLSID\\$clsid\\LocalServer32")
  server_entries >"$work/another.before"
  check "silent uninstall" uninstall_from 'C:\Program Files\Ferrox'
  server_entries >"$work/another.after"
  check "the other copy's entries stay" diff "$work/another.before" "$work/another.after"
  check "the installation is gone" test ! -e "$program_files/ferrox.exe"
  ;;
while-running)
  check "silent install" install "$setup" /S
  w reg delete 'HKCR\AppId\ferrox.exe' /f >/dev/null 2>&1
  check "Ferrox started" start_ferrox
  w "$setup" /S
  rc=$?
  check "a second install refused while Ferrox runs (exit $rc)" test "$rc" -eq 2
  wineserver -k # before the registry is read: settle waits for every process
  check "the installation untouched" files_installed "$program_files"
  check "still registered" grep -qF '"DisplayVersion"="' <(uninstall_entry)
  ;;
*)
  echo "unknown case $case_name"
  exit 2
  ;;
esac

if [ $failures -ne 0 ]; then
  echo "$case_name: $failures check(s) failed"
  exit 1
fi
echo "$case_name: passed"
