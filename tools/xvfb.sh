# shellcheck shell=bash
# A new Xvfb on a free display: fx_xvfb_start [setsid]. Sets FX_XVFB_STARTED_PID and
# FX_XVFB_STARTED_DISPLAY (":N"); with "setsid" the server outlives the caller's session.
fx_xvfb_start() {
  local fdfile launch=()
  [ "${1:-}" = setsid ] && launch=(setsid)
  fdfile=$(mktemp)
  "${launch[@]}" Xvfb -displayfd 7 -screen 0 1024x768x24 -nolisten tcp 7>"$fdfile" </dev/null >/dev/null 2>&1 9>&- &
  FX_XVFB_STARTED_PID=$!
  local i
  for i in $(seq 100); do
    [ -s "$fdfile" ] && break
    sleep 0.05
  done
  FX_XVFB_STARTED_DISPLAY=":$(head -n1 "$fdfile")"
  rm -f "$fdfile"
}
