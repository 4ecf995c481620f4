#!/usr/bin/env python3
"""The include check: every #include of one of our headers must be of a target that the
including file's target links, and every use (link or include) must be one that the
dependency rules allow.

Reads the build's target graph (qorv-checks/targets.json, written at configure time by
cmake/QorvTargetGraph.cmake) and the rules (cmake/dependencies.txt). Each compiled source is
read in the context of every target that compiles it, each header in the context of the
target that owns it; an include is resolved the way the compiler does (the including file's
folder for "...", then the target's include folders), and only files inside the source tree
count: third-party headers are not ours to check.

A header belongs to the target that compiles it, or else to the targets found nearest to it
going up its folders (short of the top one): a target that publishes that folder as an
include folder, compiles a source in it or is defined there. Several targets found at once
own the header together, and including it needs any one of them.

Exit status: 0 clean, 1 violations (one line each), 2 the graph or the rules unreadable.
"""
import argparse
import json
import os
import re
import sys
from collections import defaultdict

INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
LINK_ONLY = re.compile(r'^\$<LINK_ONLY:(.*)>$')


def under(path, folder):
    return path == folder or path.startswith(folder.rstrip('/') + '/')


class Rules:
    """`folder: folders`: what the targets of a folder may link and include. A target
    follows the rule of the deepest folder holding its home and may use a target whose home
    lies in a listed folder. `folder headers: folders`: whose headers it may include without
    linking them (libraries bound at run time, declarations only)."""

    def __init__(self, path):
        self.path = path
        self.uses = {}
        self.headers = {}
        with open(path, encoding='utf-8') as f:
            for number, raw in enumerate(f, 1):
                line = raw.split('#', 1)[0].strip()
                if not line:
                    continue
                key, sep, folders = line.partition(':')
                words = key.split()
                if not sep or not 1 <= len(words) <= 2 or words[1:] not in ([], ['headers']):
                    raise ValueError(f'{path}:{number}: expected "folder: folders" '
                                     'or "folder headers: folders"')
                table = self.headers if len(words) == 2 else self.uses
                table[words[0].strip('/')] = folders.split()

    @staticmethod
    def _rule_of(table, home):
        best = None
        for folder in table:
            if under(home, folder) and (best is None or len(folder) > len(best)):
                best = folder
        return best

    def rule_of(self, home):
        return self._rule_of(self.uses, home)

    @classmethod
    def _allows(cls, table, user_home, used_home):
        folder = cls._rule_of(table, user_home)
        return folder is not None and any(u == '*' or under(used_home, u.strip('/'))
                                          for u in table[folder])

    def allows(self, user_home, used_home):
        return self._allows(self.uses, user_home, used_home)

    def allows_headers(self, user_home, used_home):
        return self._allows(self.headers, user_home, used_home)

    def describe(self, home):
        folder = self.rule_of(home)
        return f'{folder}: {" ".join(self.uses[folder])}' if folder is not None else 'no rule'


class Target:
    def __init__(self, entry, root, binary_root):
        self.name = entry['name']
        self.type = entry['type']
        self.dir = rel(entry['dir'], root) or '.'
        self.raw_links = clean_links(entry['links'])
        self.raw_public_links = clean_links(entry['public_links'])

        def inside(p):
            return p and under(p, root) and not under(p, binary_root)

        absdir = entry['dir']
        sources = [os.path.normpath(os.path.join(absdir, s)) for s in entry['sources'] if s]
        self.sources = {rel(s, root) for s in sources if inside(s)}
        includes = [i for i in entry['includes'] if i] or [i for i in entry['public_includes'] if i]
        self.includes = [i for i in dict.fromkeys(os.path.normpath(i) for i in includes)]
        self.public_includes = {rel(os.path.normpath(i), root)
                                for i in entry['public_includes'] if inside(i)}
        # Include folders of its own folder it reads privately (hooks it implements and
        # only tests include): it owns their headers beside whoever publishes them.
        self.private_own = {r for r in (rel(i, root) for i in self.includes if inside(i))
                            if r and under(r, self.dir)} - self.public_includes


def rel(path, root):
    path = os.path.normpath(path)
    if path == root:
        return '.'
    return os.path.relpath(path, root) if under(path, root) else None


def clean_links(items):
    names = []
    for item in items:
        if not item or item.startswith('::@'):
            continue
        m = LINK_ONLY.match(item)
        names.append(m.group(1) if m else item)
    return names


class Graph:
    def __init__(self, path):
        with open(path, encoding='utf-8') as f:
            data = json.load(f)
        self.root = os.path.normpath(data['source_root'])
        self.binary_root = os.path.normpath(data['binary_root'])
        every = {}
        for entry in data['targets']:
            t = Target(entry, self.root, self.binary_root)
            every[t.name] = t
        # What a target publishes as its own: its public include folders inside its own
        # folder that none of its links publish.
        for t in every.values():
            inherited = set()
            for n in t.raw_links + t.raw_public_links:
                if n in every:
                    inherited |= every[n].public_includes
            t.own_includes = {i for i in t.public_includes
                              if i not in inherited and under(i, t.dir) and i != '.'}
        # A target with no file in the tree only wraps a library that is not ours.
        self.targets = {n: t for n, t in every.items() if t.sources or t.own_includes}
        for t in self.targets.values():
            t.links = [n for n in t.raw_links if n in self.targets]
            t.public_links = [n for n in t.raw_public_links if n in self.targets]
        self.compiled_by = defaultdict(set)
        self.source_dirs = defaultdict(set)
        for t in self.targets.values():
            for s in t.sources:
                self.compiled_by[s].add(t.name)
                self.source_dirs[os.path.dirname(s) or '.'].add(t.name)
            t.home = home_of(t)
        self._owners = {}
        self._deps = {}

    def deps(self, name):
        """Everything a target links: its links, then what those publish, transitively."""
        if name not in self._deps:
            seen, todo = set(), list(self.targets[name].links)
            while todo:
                n = todo.pop()
                if n not in seen:
                    seen.add(n)
                    todo.extend(self.targets[n].public_links)
            self._deps[name] = seen
        return self._deps[name]

    def owners(self, path):
        if path in self._owners:
            return self._owners[path]
        found = set(self.compiled_by.get(path, ()))
        folder = os.path.dirname(path) or '.'
        while not found and folder != '.':
            found = {t.name for t in self.targets.values()
                     if folder in t.own_includes or folder in t.private_own
                     or t.dir == folder}
            found |= self.source_dirs.get(folder, set())
            folder = os.path.dirname(folder) or '.'
        self._owners[path] = found
        return found


def home_of(t):
    """The folder a target's own files share: its sources and published include folders
    inside its folder (a library whose folder holds several, like common/, is told apart
    from its neighbours); its folder when it has none."""
    folders = [os.path.dirname(s) or '.' for s in t.sources if under(s, t.dir)]
    folders += list(t.own_includes)
    if not folders:
        return t.dir
    common = os.path.commonpath(folders)
    return common or '.'


def resolve(graph, target, including, quote, name):
    candidates = []
    if quote == '"':
        candidates.append(os.path.join(graph.root, os.path.dirname(including)))
    candidates += target.includes
    for folder in candidates:
        path = os.path.normpath(os.path.join(folder, name))
        if os.path.isfile(path):
            r = rel(path, graph.root)
            if r is None or under(path, graph.binary_root):
                return None  # a system or generated header: not ours to check
            return r
    return None


def check(graph, rules):
    problems = set()
    for t in sorted(graph.targets.values(), key=lambda t: t.name):
        if rules.rule_of(t.home) is None:
            problems.add(f'{t.dir}/CMakeLists.txt: target {t.name} (in {t.home}) has no rule '
                         f'in {rules.path}')
            continue
        for n in t.links:
            used = graph.targets[n]
            if not rules.allows(t.home, used.home):
                problems.add(f'{t.dir}/CMakeLists.txt: target {t.name} ({t.home}) links {n} '
                             f'({used.home}), which {rules.path} does not allow '
                             f'({rules.describe(t.home)})')

    todo = [(n, s) for n, t in graph.targets.items() for s in sorted(t.sources)]
    seen = set(todo)
    while todo:
        name, path = todo.pop()
        target = graph.targets[name]
        try:
            with open(os.path.join(graph.root, path), encoding='utf-8', errors='replace') as f:
                lines = f.readlines()
        except OSError:
            continue
        for number, line in enumerate(lines, 1):
            m = INCLUDE_LINE.match(line)
            if not m:
                continue
            header = resolve(graph, target, path, m.group(1), m.group(2))
            if header is None:
                continue
            owners = graph.owners(header)
            for next_name in sorted(owners or {name}):
                if (next_name, header) not in seen:
                    seen.add((next_name, header))
                    todo.append((next_name, header))
            if not owners or name in owners:
                continue
            linked = [o for o in owners if o in graph.deps(name)]
            if not linked and any(rules.allows_headers(target.home, graph.targets[o].home)
                                  for o in owners):
                continue
            if not linked:
                problems.add(f'{path}:{number}: includes {header} of target '
                             f'{" or ".join(sorted(owners))}, which target {name} does not link')
            elif not any(rules.allows(target.home, graph.targets[o].home) for o in linked):
                problems.add(f'{path}:{number}: includes {header} of target {linked[0]}, '
                             f'which target {name} may not use ({rules.describe(target.home)})')
    return sorted(problems)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('graph', help='qorv-checks/targets.json of a configured build folder')
    parser.add_argument('--rules', default=os.path.join(here, '..', 'cmake', 'dependencies.txt'))
    args = parser.parse_args()
    try:
        graph = Graph(args.graph)
        rules = Rules(args.rules)
    except (OSError, ValueError, KeyError) as e:
        print(f'check-includes: {e}', file=sys.stderr)
        return 2
    # Named as in the repository that holds it (the checker's own, or the tree checked).
    for top in (os.path.dirname(here), graph.root):
        if under(os.path.abspath(args.rules), top):
            rules.path = os.path.relpath(os.path.abspath(args.rules), top)
            break
    problems = check(graph, rules)
    for p in problems:
        print(p)
    if problems:
        print(f'check-includes: {len(problems)} violation(s)', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
