#!/usr/bin/env python3
"""Lists which core folders include which, and fails on a cycle.

Each folder under core/ is one library, linked in layer order (see
core/CMakeLists.txt); core/net/transport counts as a folder of its own. An
include of "core/<folder>/..." from another folder is an edge of the graph.
The script prints the graph (unless --quiet), then fails on a cycle, and on
an include that climbs: the layers, lowest first, are TERVIK_CORE_LAYERS of
core/CMakeLists.txt (the order the libraries link in), and a folder may
include only folders before it there.

Usage: scripts/check-layers.py [--quiet] [root]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"core/([^"]+)"', re.M)
# Folders that are libraries of their own although they sit inside another.
NESTED = ("net/transport",)


def folder_of(path):
    """The core folder a path below core/ belongs to ("net/transport", "util")."""
    for nested in NESTED:
        if path.startswith(nested + "/"):
            return nested
    return path.split("/", 1)[0]


def include_graph(root):
    core = os.path.join(root, "core")
    edges = {}  # (src, dst) -> [(file, included), ...]
    folders = set()
    for dirpath, _, files in os.walk(core):
        for name in files:
            if not name.endswith((".hpp", ".cpp", ".h", ".cc")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, core).replace(os.sep, "/")
            if "/" not in rel:
                continue
            src = folder_of(rel)
            folders.add(src)
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                dst = folder_of(included)
                if dst != src:
                    edges.setdefault((src, dst), []).append((rel, included))
    return folders, edges


def find_cycle(folders, edges):
    """One cycle of the graph as a list of folders, or None."""
    succ = {f: sorted({d for (s, d) in edges if s == f}) for f in folders}
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in succ.get(node, []):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for f in sorted(folders):
        if f not in state:
            found = visit(f)
            if found:
                return found
    return None


def layer_order(root):
    """TERVIK_CORE_LAYERS of core/CMakeLists.txt, lowest first."""
    with open(os.path.join(root, "core", "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"set\(TERVIK_CORE_LAYERS\s([^)]*)\)", text)
    if not found:
        sys.exit("core/CMakeLists.txt sets no TERVIK_CORE_LAYERS")
    return found.group(1).split()


def main(argv):
    quiet = "--quiet" in argv
    argv = [a for a in argv if a != "--quiet"]
    root = argv[0] if argv else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    folders, edges = include_graph(root)
    order = layer_order(root)
    if not quiet:
        for f in sorted(folders):
            below = sorted({d for (s, d) in edges if s == f})
            print(f"{f} -> {', '.join(below) if below else '(nothing)'}")
        print("layers, lowest first: " + " < ".join(order))
        sys.stdout.flush()
    failed = False
    cycle = find_cycle(folders, edges)
    if cycle:
        failed = True
        print("include cycle between core folders: " + " -> ".join(cycle), file=sys.stderr)
        for a, b in zip(cycle, cycle[1:]):
            for rel, included in edges[(a, b)][:3]:
                print(f"  core/{rel} includes core/{included}", file=sys.stderr)
    rank = {f: i for i, f in enumerate(order)}
    for f in sorted(folders - set(rank)):
        failed = True
        print(f"core/{f} is missing from the layer order", file=sys.stderr)
    for (src, dst), sites in sorted(edges.items()):
        if src in rank and dst in rank and rank[dst] >= rank[src]:
            failed = True
            rel, included = sites[0]
            print(f"core/{src} sits below core/{dst} but includes it: core/{rel} includes core/{included}",
                  file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
