# shellcheck shell=bash
# Wine's own TrueType fonts (fonts-wine) into the prefix's font folder, where Wine looks for them:
# Marlett draws the title bar's buttons (without it they show as "0 1 r"), Tahoma is the dialogs'
# "MS Shell Dlg".
fx_font_dir=$FX_WINEPREFIX/drive_c/windows/Fonts
if [ -d "$fx_font_dir" ]; then
  for fx_font in /usr/share/wine/fonts/*.ttf; do
    [ -f "$fx_font" ] || continue
    [ -f "$fx_font_dir/${fx_font##*/}" ] || cp "$fx_font" "$fx_font_dir/"
  done
fi
unset fx_font_dir fx_font
