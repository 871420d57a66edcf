# shellcheck shell=bash
# COM20 of the build's prefix is the pty link of the demo line that ./run starts (tools/demo.sh),
# apart from the ports the tests use. Wine takes port mappings at the start of its server.
fx_demo_link=$FX_BUILD/ptys/com20
mkdir -p "$FX_BUILD/ptys"
if ! grep -qxF "\"COM20\"=\"$fx_demo_link\"" "$FX_WINEPREFIX/system.reg" 2>/dev/null; then
  fx_log "mapping COM20 to $fx_demo_link"
  wine reg add 'HKLM\Software\Wine\Ports' /v COM20 /t REG_SZ /d "$fx_demo_link" /f >/dev/null 2>&1 </dev/null
  wineserver -w
fi
unset fx_demo_link
