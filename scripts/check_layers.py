#!/usr/bin/python3
"""Checks that the source folders stay layers.

The layer order is the QOR_SUBSYSTEMS list of the top CMakeLists.txt (lowest
first). A file in one layer folder may include headers of its own layer and
of the layers below it, never of a layer above; server/main.cpp wires the
layers together and may include any of them. A top-level folder holding C++
sources that is not in the list is reported too, since its library would not
be built in order.

Usage: check_layers.py [source root]   (default: the folder above scripts/)
Exit status 0 when every include runs downward, 1 otherwise.
"""
import pathlib
import re
import sys

NOT_LAYERS = {"tests", "bench", "scripts", "node_modules"}
WIRING = {"server/main.cpp"}
SOURCE_SUFFIXES = {".cpp", ".h", ".hpp", ".cc", ".ipp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')


def layer_order(root: pathlib.Path) -> list[str]:
    text = (root / "CMakeLists.txt").read_text()
    m = re.search(r"set\(\s*QOR_SUBSYSTEMS\s+([^)]*)\)", text)
    if not m:
        sys.exit("check_layers: no set(QOR_SUBSYSTEMS ...) in CMakeLists.txt")
    return m.group(1).split()


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        pathlib.Path(__file__).resolve().parent.parent)
    order = layer_order(root)
    rank = {name: i for i, name in enumerate(order)}
    faults = []

    for folder in sorted(p for p in root.iterdir() if p.is_dir()):
        name = folder.name
        if name.startswith(".") or name.startswith("build") or name in NOT_LAYERS:
            continue
        sources = [p for p in folder.rglob("*") if p.suffix in SOURCE_SUFFIXES]
        if not sources:
            continue
        if name not in rank:
            faults.append(f"{name}/: holds sources but is not in QOR_SUBSYSTEMS "
                          f"({' '.join(order)}); add it at its layer")
            continue
        for path in sorted(sources):
            rel = path.relative_to(root).as_posix()
            if rel in WIRING:
                continue
            for lineno, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m or "/" not in m.group(1):
                    continue
                target = m.group(1).split("/", 1)[0]
                if target in rank and rank[target] > rank[name]:
                    faults.append(f"{rel}:{lineno}: {name} includes {m.group(1)} "
                                  f"from the higher layer {target}")

    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} include(s) run upward; layer order: "
              f"{' < '.join(order)}")
        return 1
    print(f"check_layers: every include runs downward ({' < '.join(order)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
