#!/usr/bin/env python3
"""Two repairs for widl -Oif output, so that string parameters marshal like MIDL's.

  widl_fix.py idl IN.idl OUT.idl
      Copies an IDL file without the redundant [string] on [size_is] arrays of
      LPWSTR/LPCWSTR (the typedef already carries [string]; widl gets the array wrong).
  widl_fix.py proxy IN_p.c OUT_p.c
      Points the type offset of every [out] or [in, out] LPWSTR* parameter at its
      FC_RP [allocated_on_stack] [pointer_deref] descriptor instead of the FC_OP string
      descriptor that follows it.
"""
import re
import sys

PARAM_ATTRS = re.compile(r"\[([^\]]*)\]\s*(LPC?WSTR\s*\*+)")


def fix_idl(text):
    def repl(m):
        attrs = [a.strip() for a in m.group(1).split(",")]
        joined = ",".join(attrs)
        if "string" in attrs and "size_is(" in joined:
            attrs = [a for a in attrs if a != "string"]
            return "[" + ", ".join(attrs) + "] " + m.group(2)
        return m.group(0)
    return PARAM_ATTRS.sub(repl, text)


TYPE_RP = re.compile(
    r"/\* (\d+) \(LPC?WSTR \*\) \*/\s*\n"
    r"\s*0x11, 0x14,\s*/\* FC_RP \[allocated_on_stack\] \[pointer_deref\] \*/\s*\n"
    r"\s*NdrFcShort\(0x2\),\s*/\* Offset= 2 \((\d+)\) \*/\s*\n"
    r"/\* \2 \(LPC?WSTR\) \*/\s*\n"
    r"\s*0x13, 0x8,")

OP_STRING = re.compile(r"/\* (\d+) \(LPC?WSTR\) \*/\s*\n\s*0x13, 0x8,")

PARAM = re.compile(
    r"(/\* \d+ \(parameter \w+\) \*/\s*\n"
    r"\s*NdrFcShort\(0x[0-9a-f]+\),\s*/\* flags: ([^*]*)\*/\s*\n"
    r"\s*NdrFcShort\(0x[0-9a-f]+\),\s*/\* stack offset = \d+ \*/\s*\n"
    r"\s*)NdrFcShort\(0x([0-9a-f]+)\),(\s*)/\* type offset = (\d+) \*/")


def fix_proxy(text):
    retarget = {int(m.group(2)): int(m.group(1)) for m in TYPE_RP.finditer(text)}
    fixed = 0

    def repl(m):
        nonlocal fixed
        flags = [f.strip() for f in m.group(2).split(",")]
        offset = int(m.group(5))
        if "out" in flags and "return" not in flags and offset in retarget:
            fixed += 1
            new = retarget[offset]
            return f"{m.group(1)}NdrFcShort(0x{new:x}),{m.group(4)}/* type offset = {new} */"
        return m.group(0)

    text = PARAM.sub(repl, text)

    # Whatever shape widl chose, no out parameter may still name a bare string pointer.
    bare = {int(m.group(1)) for m in OP_STRING.finditer(text)}
    for m in PARAM.finditer(text):
        flags = [f.strip() for f in m.group(2).split(",")]
        if "out" in flags and "return" not in flags and int(m.group(5)) in bare:
            sys.exit("widl_fix.py: an out string parameter is left unrepaired:\n" + m.group(0))
    return text, fixed


def main():
    mode, src, dst = sys.argv[1:4]
    with open(src, encoding="utf-8") as f:
        text = f.read()
    if mode == "idl":
        text = fix_idl(text)
    elif mode == "proxy":
        text, fixed = fix_proxy(text)
        text = f"/* {fixed} string parameter(s) retargeted by widl_fix.py */\n" + text
    else:
        sys.exit(f"unknown mode {mode}")
    with open(dst, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
