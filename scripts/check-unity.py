#!/usr/bin/env python3
"""Checks that the batches of a unity build mean what the files mean on their own.

A unity build compiles a target's files joined into a few large sources. Joined, what one file
keeps to itself reaches the files after it: two same-named helpers in anonymous namespaces either
fail to compile or, worse, become overloads of each other; a macro or a using-directive changes
how a later file reads. This check reads the batches CMake wrote into a configured build folder
(CMakeFiles/<target>.dir/Unity/unity_*.cxx) and, per target, fails on
  - a name defined file-locally (in an anonymous namespace, static, or a namespace-scope variable)
    in two of the target's batched files,
  - a macro a batched file defines and does not #undef,
  - a using-directive (other than of a *_literals namespace) in a batched file.
Mend by naming the helper after its file, by #undef at the end of the file, or by building the
file on its own (corvanta_unity's ALONE list in its CMakeLists.txt).

Usage: scripts/check-unity.py BUILD_DIR (needs universal-ctags)
"""
import collections
import json
import pathlib
import re
import subprocess
import sys

LOCAL_KINDS = {"function", "variable", "struct", "class", "union", "enum", "typedef", "alias"}


def batched_files(build_dir):
    """{target: [source files]} from the unity sources CMake generated."""
    targets = collections.defaultdict(list)
    for unity in sorted(build_dir.glob("**/CMakeFiles/*.dir/Unity/unity_*.cxx")):
        target = unity.parent.parent.name[: -len(".dir")]
        for line in unity.read_text().splitlines():
            m = re.match(r'#include "(.+)"$', line)
            if m:
                targets[target].append(m.group(1))
    return targets


def tags(files):
    out = subprocess.run(
        ["ctags", "--output-format=json", "--fields=+sZK", "--c++-kinds=fvcsgetdu", "--extras=-q",
         "--language-force=C++", "-f", "-", *files],
        capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        try:
            yield json.loads(line)
        except json.JSONDecodeError:
            continue


def file_local_key(tag):
    """(scope, name) of a name that is the file's own, or None."""
    kind, scope = tag.get("kind"), tag.get("scope", "")
    if kind not in LOCAL_KINDS or tag.get("scopeKind") not in (None, "namespace"):
        return None
    in_anonymous = scope.split("::")[-1].startswith("__anon") if scope else False
    # Test macros read as functions to ctags; they expand to uniquely named classes.
    if tag["name"] in ("TEST", "TEST_F", "TEST_P", "TYPED_TEST", "INSTANTIATE_TEST_SUITE_P"):
        return None
    if kind == "variable" or in_anonymous or tag.get("file") or kind in ("struct", "class", "union", "enum"):
        return (re.sub(r"(::)?__anon[0-9a-f]+", "", scope), tag["name"])
    return None


def leaking_lines(path):
    """Macros left defined and using-directives, with their line numbers."""
    text = pathlib.Path(path).read_text(errors="replace").splitlines()
    defined, undefined, problems = {}, set(), []
    previous = ""
    for number, line in enumerate(text, 1):
        m = re.match(r"\s*#\s*define\s+(\w+)", line)
        # A default for a macro the build defines ("#ifndef X" then "#define X") is never taken.
        if m and not re.match(r"\s*#\s*ifndef\s+" + m.group(1) + r"\b", previous):
            defined.setdefault(m.group(1), number)
        previous = line
        m = re.match(r"\s*#\s*undef\s+(\w+)", line)
        if m:
            undefined.add(m.group(1))
        m = re.match(r"\s*using\s+namespace\s+([\w:]+)\s*;", line)
        if m and not m.group(1).endswith("_literals") and not line.startswith((" " * 4, "\t")):
            problems.append(f"{path}:{number}: using-directive 'using namespace {m.group(1)}'")
    for name, number in defined.items():
        if name not in undefined:
            problems.append(f"{path}:{number}: macro {name} is not #undef'd at the end of the file")
    return problems


def main():
    build_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    source_dir = pathlib.Path(__file__).resolve().parent.parent
    targets = batched_files(build_dir)
    if not targets:
        print(f"check-unity: no unity sources under {build_dir} (configure with -DCORVANTA_UNITY=ON)")
        return 1
    problems = []
    for target, files in sorted(targets.items()):
        owners = collections.defaultdict(set)
        for tag in tags(files):
            key = file_local_key(tag)
            if key:
                owners[key].add(tag["path"])
        for (scope, name), paths in sorted(owners.items()):
            if len(paths) > 1:
                shown = f"{scope}::{name}" if scope else name
                problems.append(f"{target}: '{shown}' is file-local in {len(paths)} files: " + ", ".join(sorted(paths)))
        for path in files:
            problems.extend(f"{target}: {p}" for p in leaking_lines(path))
    for p in problems:
        print(p.replace(f"{source_dir}/", ""))
    if problems:
        print(f"check-unity: {len(problems)} problem(s) in the unity batches")
        return 1
    print(f"check-unity: {sum(len(f) for f in targets.values())} files in {len(targets)} targets join safely")
    return 0


if __name__ == "__main__":
    sys.exit(main())
