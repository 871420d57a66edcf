#!/usr/bin/python3
"""Product code (everything but tests/ and build folders) names none of the banned types:
std::shared_mutex and std::shared_timed_mutex fail their first concurrent locks with this
toolchain. The programs' own code (fxl/, ferrox/, ui/, korvex/, calibro/) names no
std::condition_variable either: each of its waits and wakes calls the wineserver. The pure
protocol folder ferrox/modbus, which builds natively and has only the standard library, keeps it.
Comments and string literals do not count.

  banned_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

BANNED = re.compile(r"\bstd\s*::\s*(shared_mutex|shared_timed_mutex)\b")
WAITS = re.compile(r"\bstd\s*::\s*(condition_variable|condition_variable_any)\b")
PROGRAMS = {"fxl", "ferrox", "ui", "korvex", "calibro"}
PURE = ("ferrox", "modbus")
SOURCES = {".h", ".hpp", ".cpp", ".cc", ".c", ".inl"}
SKIP = {"tests", ".git"}
# Comments and literals, matched together so that "//" inside a string is no comment.
TOKENS = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def code_of(text):
    return TOKENS.sub(lambda m: "\n" * m.group(0).count("\n") if m.group(0)[0] == "/" else '""', text)


def product_files(root):
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        if rel.parts[0] in SKIP or rel.parts[0].startswith("build") or not path.is_file():
            continue
        if path.suffix in SOURCES:
            yield path, rel


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    found = []
    for path, rel in product_files(root):
        code = code_of(path.read_text(errors="replace"))
        for number, line in enumerate(code.splitlines(), 1):
            m = BANNED.search(line)
            if m:
                found.append(f"{rel}:{number}: {m.group(0)} (use fxl::os::win32::SrwLock)")
            m = WAITS.search(line)
            if m and rel.parts[0] in PROGRAMS and tuple(rel.parts[:2]) != PURE:
                found.append(f"{rel}:{number}: {m.group(0)} (use fxl::os::win32::ConditionVariable)")
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
