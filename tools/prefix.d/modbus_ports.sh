# shellcheck shell=bash
# COM7 of the build's prefix is the pty link that the serial tests create at run time
# (tools/modbus_serial_test.sh). Wine takes port mappings at the start of its server, so this
# runs before the test session's server starts.
fx_com7_link=$FX_BUILD/ptys/com7
mkdir -p "$FX_BUILD/ptys"
if ! grep -qxF "\"COM7\"=\"$fx_com7_link\"" "$FX_WINEPREFIX/system.reg" 2>/dev/null; then
  fx_log "mapping COM7 to $fx_com7_link"
  wine reg add 'HKLM\Software\Wine\Ports' /v COM7 /t REG_SZ /d "$fx_com7_link" /f >/dev/null 2>&1 </dev/null
  wineserver -w
fi
unset fx_com7_link
