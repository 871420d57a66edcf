# shellcheck shell=bash
# Registers the OPC proxy/stub DLL of this build in the prefix (idempotent).
fx_ps_dll=$FX_BUILD/proxy/ferrox_ps.dll
if [ -f "$fx_ps_dll" ]; then
  # Drive Z: is the Unix root in every Wine prefix.
  wine regsvr32 /s "Z:${fx_ps_dll//\//\\}" </dev/null >/dev/null 2>&1 ||
    echo "registering $fx_ps_dll failed" >&2
fi
unset fx_ps_dll
