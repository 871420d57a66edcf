# shellcheck shell=bash
# COM7..COM16 of the build's prefix are the pty links that the serial tests and the polling
# benchmark create at run time (tools/modbus_serial_test.sh). Wine takes port mappings at the
# start of its server, so this runs before the test session's server starts.
mkdir -p "$FX_BUILD/ptys"
fx_mapped=
for fx_n in 7 8 9 10 11 12 13 14 15 16; do
  fx_link=$FX_BUILD/ptys/com$fx_n
  if ! grep -qxF "\"COM$fx_n\"=\"$fx_link\"" "$FX_WINEPREFIX/system.reg" 2>/dev/null; then
    fx_log "mapping COM$fx_n to $fx_link"
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM$fx_n" /t REG_SZ /d "$fx_link" /f >/dev/null 2>&1 </dev/null
    fx_mapped=1
  fi
done
if [ -n "$fx_mapped" ]; then wineserver -w; fi
unset fx_n fx_link fx_mapped
