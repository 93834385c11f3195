#!/usr/bin/env python3
"""Moves files as moves.tsv says and rewrites every include line and path that names them.

  tools/restructure/rewrite.py [ROOT]                   git mv, then rewrite includes and paths
  tools/restructure/rewrite.py --includes-only [ROOT]   rewrite the include lines of the tree as
                                                        it is (after merging a branch that still
                                                        includes the old names); moves nothing

Include names are relative to src/, those of the test fixtures to tests/unit/. Both rewrites are
idempotent: a name already new is left alone.
"""
import os
import pathlib
import re
import subprocess
import sys

args = [a for a in sys.argv[1:] if not a.startswith('--')]
includes_only = '--includes-only' in sys.argv[1:]
root = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parents[2])

moves = [line.split('\t') for line in (root / 'tools/restructure/moves.tsv').read_text().splitlines()
         if line and not line.startswith('#')]


def include_name(path):
    for prefix in ('src/', 'tests/unit/'):
        if path.startswith(prefix):
            return path.removeprefix(prefix)
    return None


# Only headers and sources are ever included; test files (tests/unit/x_test.cpp) never are.
include_map = {include_name(old): include_name(new) for old, new in moves
               if include_name(old) and not old.endswith('_test.cpp')}
include = re.compile(r'^(\s*#\s*include\s+")([^"]+)(")', re.M)
moved = dict(moves)


def new_include(file, name):
    if name in include_map:
        return include_map[name]
    if name.startswith('../'):  # relative to the including file, e.g. a fuzz target's fixture
        here = file.parent.relative_to(root)
        target = os.path.normpath(here / name)
        if target in moved:
            return os.path.relpath(moved[target], here)
    return name


def rewrite_includes():
    changed = 0
    for folder in ('src', 'tests', 'tools', 'bench'):
        for p in sorted((root / folder).rglob('*')):
            if p.suffix not in ('.cpp', '.hpp', '.h', '.cc') or not p.is_file():
                continue
            text = p.read_text()
            new = include.sub(lambda m: m[1] + new_include(p, m[2]) + m[3], text)
            if new != text:
                p.write_text(new)
                changed += 1
    return changed


def path_pattern(old):
    # A whole path only: not the tail of a longer one, not the head of another file's name.
    return re.compile(r'(?<![\w.-])' + re.escape(old) + r'(?![\w.-])')


path_rewrites = [(path_pattern(old), new) for old, new in moves]


def rewrite_paths(text):
    for pattern, new in path_rewrites:
        text = pattern.sub(new, text)
    return text


def rewrite_path_literals():
    files = [root / 'CMakeLists.txt', root / 'tests/CMakeLists.txt', root / 'bench/CMakeLists.txt',
             *(root / 'tests/fuzz').glob('*'), *(root / 'scripts').glob('*'), *(root / 'bench').glob('*')]
    for p in files:
        if not p.is_file():
            continue
        try:
            text = p.read_text()
        except UnicodeDecodeError:
            continue
        new = rewrite_paths(text)
        if new != text:
            p.write_text(new)
    # README: the Layout section only (others edit the rest).
    readme = root / 'README.md'
    if readme.is_file():
        text = readme.read_text()
        m = re.search(r'^## Layout\n.*?(?=^## )', text, re.M | re.S)
        if m:
            text = text[:m.start()] + rewrite_paths(m[0]) + text[m.end():]
            readme.write_text(text)


if not includes_only:
    for old, new in moves:
        if not (root / old).exists() and (root / new).exists():
            continue  # already moved
        (root / new).parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(['git', '-C', str(root), 'mv', old, new], check=True)
    rewrite_path_literals()
print(f'include lines rewritten in {rewrite_includes()} files')
