#!/usr/bin/env python3
"""Checks that the includes inside src/ keep its layers, folder by folder.

src/app is the program's wiring: only src/main.cpp and src/app itself include it. src/common is what
features share: it includes nothing else of src/. Between all folders (each folder of src/ on its
own, subfolders included) the includes form no cycle. With --self-test, checks the checker on a few
small trees instead.
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"src/([^"]+)"')


def folder_of(path):
    """The folder of a path relative to src/: "" for a file at the top."""
    return os.path.dirname(path).replace(os.sep, "/")


def under(folder, top):
    return folder == top or folder.startswith(top + "/")


def include_edges(src):
    """(including file, included file), both relative to src/."""
    edges = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            with open(path, encoding="utf-8", errors="replace") as text:
                for line in text:
                    match = INCLUDE.match(line)
                    if match:
                        edges.append((rel, match.group(1)))
    return edges


def find_cycle(graph):
    """A list of folders that leads back to its first, or None."""
    state = {}
    for start in sorted(graph):
        if state.get(start):
            continue
        # Depth-first, without recursion: (folder, its successors still to visit).
        stack = [(start, iter(sorted(graph[start])))]
        path = [start]
        state[start] = "open"
        while stack:
            folder, successors = stack[-1]
            step = next(successors, None)
            if step is None:
                state[folder] = "done"
                stack.pop()
                path.pop()
            elif state.get(step) == "open":
                return path[path.index(step):] + [step]
            elif step not in state:
                state[step] = "open"
                stack.append((step, iter(sorted(graph.get(step, ())))))
                path.append(step)
    return None


def problems(src):
    found = []
    graph = {}
    for source, target in include_edges(src):
        a, b = folder_of(source), folder_of(target)
        if a == b:
            continue
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
        if under(a, "common") and not under(b, "common"):
            found.append(f"src/{source} includes src/{target}: the shared ground includes nothing else of src/")
        if under(b, "app") and not (under(a, "app") or source == "main.cpp"):
            found.append(f"src/{source} includes src/{target}: only src/main.cpp and src/app include src/app")
    cycle = find_cycle(graph)
    if cycle:
        shown = " -> ".join(f"src/{folder}" if folder else "src" for folder in cycle)
        found.append(f"the folders include each other in a cycle: {shown}")
    return found


# Small trees, each a map from path below src/ to what the file includes, and the problem expected.
SELF_TEST_CASES = [
    ("layered tree", {"main.cpp": ["app/a.hpp"], "app/a.hpp": ["feature/f.hpp", "app/sub/s.hpp"],
                      "app/sub/s.hpp": ["common/c.hpp"], "feature/f.hpp": ["common/c.hpp"], "common/c.hpp": []},
     None),
    ("cycle between features", {"one/a.hpp": ["two/b.hpp"], "two/b.hpp": ["three/c.hpp"], "three/c.hpp": ["one/a.hpp"]},
     "cycle: src/one -> src/two -> src/three -> src/one"),
    ("cycle through a subfolder", {"agent/a.hpp": ["agent/cli/c.hpp"], "agent/cli/c.hpp": ["agent/a.hpp"]},
     "cycle: src/agent -> src/agent/cli -> src/agent"),
    ("ground including a feature", {"common/c.hpp": ["feature/f.hpp"], "feature/f.hpp": []},
     "src/common/c.hpp includes src/feature/f.hpp: the shared ground"),
    ("feature including the wiring", {"feature/f.cpp": ["app/a.hpp"], "app/a.hpp": []},
     "src/feature/f.cpp includes src/app/a.hpp: only src/main.cpp and src/app"),
]


def self_test():
    failures = 0
    for name, files, expected in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as root:
            for path, includes in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as out:
                    out.write("".join(f'#include "src/{target}"\n' for target in includes))
            found = problems(root)
        ok = not found if expected is None else any(expected in problem for problem in found)
        if not ok:
            failures += 1
            print(f"FAILED {name}: expected {expected!r}, found {found!r}")
    print(f"{len(SELF_TEST_CASES) - failures} of {len(SELF_TEST_CASES)} trees judged as expected")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print("usage: check_layers.py <src folder> | --self-test", file=sys.stderr)
        return 2
    src = argv[1]
    if not os.path.isdir(os.path.join(src, "app")) or not os.path.isdir(os.path.join(src, "common")):
        print(f"{src} has no app/ and common/ folders", file=sys.stderr)
        return 2
    found = problems(src)
    for problem in found:
        print(problem)
    if not found:
        print(f"{len(include_edges(src))} includes of src/ checked: no include runs up a layer")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
