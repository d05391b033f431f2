#!/usr/bin/env python3
"""Checks that every #include "folder/..." under a source tree keeps to the layers listed in
the tree's CMakeLists.txt ("#   layer N: folder folder ..."; "." is the tree's top).
A file may include its own folder and folders of lower layers. Exit 1 on a violation,
2 when the layers cannot be read or a folder has none."""

import pathlib
import re
import sys

LAYER = re.compile(r"^#\s+layer\s+(\d+):\s*(.+?)\s*$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} <source dir>", file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1])
    layers = {}
    for line in (root / "CMakeLists.txt").read_text().splitlines():
        m = LAYER.match(line)
        if m:
            for folder in m.group(2).split():
                layers[folder] = int(m.group(1))
    if not layers:
        print(f"{root / 'CMakeLists.txt'}: no '#   layer N: ...' lines", file=sys.stderr)
        return 2

    unplaced = sorted(p.name for p in root.iterdir() if p.is_dir() and p.name not in layers)
    if unplaced:
        print(f"folders without a layer: {' '.join(unplaced)}", file=sys.stderr)
        return 2

    violations = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(root)
        folder = rel.parts[0] if len(rel.parts) > 1 else "."
        for number, line in enumerate(path.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1).split("/")[0] if "/" in m.group(1) else folder
            if target == folder:
                continue
            if target not in layers:
                violations.append(f"{rel}:{number}: includes {m.group(1)} of a folder without a layer")
            elif layers[target] >= layers[folder]:
                violations.append(f"{rel}:{number}: {folder} (layer {layers[folder]}) includes "
                                  f"{m.group(1)} (layer {layers[target]})")
    for v in violations:
        print(v)
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
