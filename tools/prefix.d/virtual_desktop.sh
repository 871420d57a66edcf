# shellcheck shell=bash
# Programs run on Wine's virtual desktop of 1024x768, not as windows of the X server: without a
# window manager, hiding a window of its own would wait 2 s for one. Checked at every run, since
# a setting that failed when the prefix was made would otherwise be missing for good.
if ! grep -qxF '"Desktop"="Default"' "$FX_WINEPREFIX/user.reg" 2>/dev/null; then
  fx_log "setting the prefix's virtual desktop"
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d Default /f >/dev/null 2>&1 </dev/null
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /t REG_SZ /d 1024x768 /f >/dev/null 2>&1 </dev/null
  wineserver -w
  grep -qxF '"Desktop"="Default"' "$FX_WINEPREFIX/user.reg" 2>/dev/null ||
    echo "setting the virtual desktop of $FX_WINEPREFIX failed" >&2
fi
