#!/usr/bin/python3
"""Every file that the scripts and tests load or run must come from a package that
tools/common.sh names in FX_PACKAGES, or from one that those packages depend on.
apt-get installs without recommended packages, so a recommendation does not count.

  packages_test.py SOURCE_DIR
"""
import ast
import os
import pathlib
import re
import shutil
import subprocess
import sys

# Python scripts run by the build and the tests, with the interpreter that runs them.
PYTHON_SCRIPTS = ["tools/modbus_slave.py", "proxy/widl_fix.py"]
# Programs and files that the scripts and the build call by name.
PROGRAMS = [
    "cmake", "ninja", "x86_64-w64-mingw32-gcc-posix", "x86_64-w64-mingw32-g++-posix",
    "x86_64-w64-mingw32-widl", "x86_64-w64-mingw32-windres", "wine", "wineboot", "wineserver",
    "Xvfb", "xauth", "socat", "/usr/bin/python3", "/usr/lib/wine/wineserver64", "makensis", "flock",
    "clang++-14", "/usr/lib/llvm-14/bin/llvm-symbolizer", "winedbg", "winepath", "pgrep",
]
FILES = ["/usr/src/googletest/CMakeLists.txt", "/usr/include/wine/wine/windows/oaidl.idl",
         "/usr/share/nsis/Stubs/lzma_solid-amd64-unicode", "/usr/share/nsis/Plugins/amd64-unicode/System.dll",
         "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a",
         "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.asan-x86_64.a",
         "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.ubsan_standalone-x86_64.a",
         "/usr/include/modbus/modbus.h", "/usr/lib/x86_64-linux-gnu/libmodbus.so"]


def named_packages(root):
    text = (root / "tools/common.sh").read_text()
    m = re.search(r"^FX_PACKAGES=\((.*?)^\)", text, re.S | re.M)
    if not m:
        sys.exit("no FX_PACKAGES in tools/common.sh")
    return set(re.sub(r"#[^\n]*", "", m.group(1)).split())


def installed():
    """name -> (dependency groups, provided names) of every installed package."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package}\t${db:Status-Abbrev}\t${Pre-Depends}\t${Depends}\t${Provides}\n"],
        check=True, capture_output=True, text=True).stdout
    packages, providers = {}, {}
    for line in out.splitlines():
        name, status, pre, dep, provides = line.split("\t")
        if not status.startswith("ii"):
            continue
        groups = []
        for field in (pre, dep):
            for group in filter(None, (g.strip() for g in field.split(","))):
                groups.append([bare(alt) for alt in group.split("|")])
        packages[name] = groups
        for p in filter(None, (p.strip() for p in provides.split(","))):
            providers.setdefault(bare(p), set()).add(name)
    return packages, providers


def bare(relation):
    return re.split(r"[\s(:]", relation.strip(), maxsplit=1)[0]


def closure(names, packages, providers):
    seen, todo = set(), list(names)
    while todo:
        name = todo.pop()
        for candidate in {name} | providers.get(name, set()):
            if candidate in packages and candidate not in seen:
                seen.add(candidate)
                for group in packages[candidate]:
                    todo.extend(group)
    return seen


LIST_MODULES = ("for m in list(sys.modules.values()):\n"
                "    f = getattr(m, '__file__', None)\n"
                "    if f: print(f)\n")


def loaded(code):
    run = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True)
    if run.returncode != 0:
        return None, run.stderr.strip().splitlines()[-1:]
    return {os.path.realpath(f) for f in run.stdout.split()}, None


def module_files(script):
    """Files of the modules that the script's imports load, in the interpreter that runs it,
    beyond what the interpreter loads at its start (such as .pth hooks of whatever is installed)."""
    tree = ast.parse(script.read_text(), str(script))
    imports = [n for n in ast.walk(tree) if isinstance(n, (ast.Import, ast.ImportFrom))]
    module = ast.Module(body=imports, type_ignores=[])
    base, _ = loaded("import sys\n" + LIST_MODULES)
    files, error = loaded("import sys\n"
                          f"exec(compile({ast.unparse(module)!r}, {str(script)!r}, 'exec'))\n" + LIST_MODULES)
    return (sorted(files - (base or set())), None) if files is not None else (None, error)


def owners(paths):
    """path -> package, for the paths that a package installed."""
    run = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True)
    owned = {}
    for line in run.stdout.splitlines():
        pkgs, _, path = line.partition(": ")
        for p in pkgs.split(", "):
            owned.setdefault(path, set()).add(p.split(":")[0])
    return owned


def main():
    root = pathlib.Path(sys.argv[1])
    named = named_packages(root)
    packages, providers = installed()
    missing_named = sorted(n for n in named if n not in packages)
    if missing_named:
        print("named but not installed:", ", ".join(missing_named))
    reach = closure(named, packages, providers)

    needed = {}  # path -> what needs it
    failures = []
    for script in PYTHON_SCRIPTS:
        files, error = module_files(root / script)
        if files is None:
            failures.append(f"{script}: its imports fail: {error}")
            continue
        for f in files:
            needed.setdefault(f, script)
    for program in PROGRAMS:
        found = shutil.which(program)
        if not found:
            failures.append(f"{program} is not installed")
            continue
        needed.setdefault(os.path.realpath(found), program)
    for f in FILES:
        needed.setdefault(f, f)

    owned = owners(sorted(needed))
    for path, user in sorted(needed.items()):
        pkgs = owned.get(path)
        if not pkgs:
            # Byte code compiled on this machine; its source file counts.
            if "/__pycache__/" in path or path.endswith(".pyc"):
                continue
            failures.append(f"{path} (for {user}) belongs to no package")
        elif not pkgs & reach:
            failures.append(f"{path} (for {user}) is in {', '.join(sorted(pkgs))}, "
                            "which FX_PACKAGES neither names nor depends on")
    for f in failures:
        print(f)
    if failures or missing_named:
        sys.exit(1)
    print(f"{len(needed)} files, all from the {len(named)} named packages or their dependencies")


if __name__ == "__main__":
    main()
