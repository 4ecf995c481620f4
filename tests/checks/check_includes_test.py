"""scripts/check-includes.py against small trees laid out like ours, with the repository's
own rules (cmake/dependencies.txt): a clean tree passes, and each kind of fault is caught
and named."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, '..', '..'))
CHECKER = os.path.join(REPO, 'scripts', 'check-includes.py')
RULES = os.path.join(REPO, 'cmake', 'dependencies.txt')

# name: (folder, sources, own public include folder or None, links, public links)
TARGETS = {
    'qorv_media': ('media', [], 'media/include', [], []),
    'qorv_wire': ('devsim/wire', ['codec.cpp'], None, ['qorv_media'], ['qorv_media']),
    'qorv_devsim': ('devsim', ['src/site.cpp'], None, ['qorv_wire'], ['qorv_wire']),
    'qorv_sdk_client': ('platform/sdk_client', ['client.cpp'], None, ['qorv_wire'], ['qorv_wire']),
    'qorv_win32': ('platform/win32', ['debug_output.cpp'], 'platform/win32/include', [], []),
    'qorv_fakesdk': ('platform/fakesdk', ['src/api.cpp'], 'platform/fakesdk/include',
                     ['qorv_sdk_client'], []),
    'qorv_interface': ('common', [], 'common/include', [], []),
    'qorv_common': ('common', ['runtime/text_codec.cpp'], 'common/runtime',
                    ['qorv_interface', 'qorv_win32'], ['qorv_interface', 'qorv_win32']),
    'qorv_brivane': ('brivane', ['live_view.cpp', '/common/export/export_frame.cpp'], None,
                     ['qorv_common', 'qorv_fakesdk'], []),
    'qorv_calmoth': ('calmoth', ['playback.cpp', '/common/export/export_frame.cpp'], None,
                     ['qorv_common'], []),
    'qorv_host_cli': ('host/cli', ['session.cpp'], None, ['qorv_interface', 'qorv_media'],
                      ['qorv_interface', 'qorv_media']),
    'qorv_unit_tests': ('tests/unit', ['text_codec_test.cpp'], None,
                        ['qorv_common', 'qorv_devsim'], []),
}

FILES = {
    'media/include/qorv_media/media_frame.h': '#pragma once\n#include <cstdint>\n',
    'devsim/wire/codec.h': '#pragma once\n#include "qorv_media/media_frame.h"\n',
    'devsim/wire/codec.cpp': '#include "devsim/wire/codec.h"\n',
    'devsim/site.h': '#pragma once\n#include "devsim/wire/codec.h"\n',
    'devsim/src/site.cpp': '#include "devsim/site.h"\n',
    'platform/sdk_client/client.h': '#pragma once\n#include "devsim/wire/codec.h"\n',
    'platform/sdk_client/client.cpp': '#include "client.h"\n',
    'platform/win32/include/windows.h': '#pragma once\n',
    'platform/win32/debug_output.cpp': '#include <windows.h>\n',
    'platform/fakesdk/include/fakesdk.h': '#pragma once\n#include <windows.h>\n',
    'platform/fakesdk/src/api.cpp': '#include "fakesdk.h"\n#include "platform/sdk_client/client.h"\n',
    'common/include/qorv/plugin_interface.h': '#pragma once\n#include <QtCore/QString>\n',
    'common/runtime/text_codec.h': '#pragma once\n#include "qorv/plugin_interface.h"\n',
    'common/runtime/text_codec.cpp': '#include "text_codec.h"\n#include <windows.h>\n',
    'common/export/export_frame.cpp': '#include "plugin_adapter.h"\n#include "text_codec.h"\n',
    'brivane/plugin_adapter.h': '#pragma once\n#include "fakesdk.h"\n',
    'brivane/live_view.cpp': '#include "plugin_adapter.h"\n',
    'calmoth/plugin_adapter.h': '#pragma once\n#include "qorv/plugin_interface.h"\n',
    'calmoth/playback.cpp': '#include "plugin_adapter.h"\n',
    'host/cli/session.cpp': '#include "qorv/plugin_interface.h"\n#include "qorv_media/media_frame.h"\n',
    'tests/unit/text_codec_test.cpp': '#include "text_codec.h"\n#include "devsim/site.h"\n',
}


def make_tree(root, targets, files):
    """Writes the files and the graph CMake would write for these targets."""
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)
    published = {n: t[2] for n, t in targets.items() if t[2]}

    def public_closure(names):
        out, todo = [], list(names)
        while todo:
            n = todo.pop(0)
            if n in published and published[n] not in out:
                out.append(published[n])
            todo.extend(targets[n][4])
        return out

    entries = []
    for name, (folder, sources, public, links, public_links) in targets.items():
        own = [public] if public else []
        entries.append({
            'name': name, 'type': 'STATIC_LIBRARY', 'dir': os.path.join(root, folder),
            # The compiler's include folders: the repository's top (for "devsim/..."), its
            # own folder, what it publishes and what its links publish; a system folder too.
            'sources': [os.path.join(root, s[1:]) if s.startswith('/') else s for s in sources],
            'includes': [os.path.join(root, d) for d in
                         ['.', folder] + own + public_closure(links)] + ['/usr/include'],
            'public_includes': [os.path.join(root, d) for d in own + public_closure(public_links)],
            'links': links + ['Threads::Threads'],
            'public_links': ['$<LINK_ONLY:%s>' % n for n in public_links]})
    graph = os.path.join(root, 'build', 'qorv-checks', 'targets.json')
    os.makedirs(os.path.dirname(graph))
    with open(graph, 'w') as f:
        json.dump({'source_root': root, 'binary_root': os.path.join(root, 'build'),
                   'targets': entries}, f)
    return graph


def run_checker(targets=TARGETS, files=FILES):
    with tempfile.TemporaryDirectory() as root:
        graph = make_tree(root, targets, files)
        done = subprocess.run([sys.executable, CHECKER, graph, '--rules', RULES],
                              capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


def with_target(name, **changes):
    folder, sources, public, links, public_links = TARGETS[name]
    entry = dict(folder=folder, sources=sources, public=public, links=links,
                 public_links=public_links)
    entry.update(changes)
    return {**TARGETS, name: (entry['folder'], entry['sources'], entry['public'],
                              entry['links'], entry['public_links'])}


def appended(path, line):
    return {**FILES, path: FILES.get(path, '') + line + '\n'}


class CheckIncludes(unittest.TestCase):
    def test_the_clean_tree_passes(self):
        self.assertEqual(run_checker(), (0, []))

    def test_each_fault_is_caught(self):
        site = 'platform/fakesdk/src/api.cpp:3: includes devsim/site.h of target qorv_devsim'
        cases = [
            ('a stand-in including the simulator',
             None, appended('platform/fakesdk/src/api.cpp', '#include "devsim/site.h"'),
             [site + ', which target qorv_fakesdk does not link']),
            ('a stand-in linking the simulator as well',
             with_target('qorv_fakesdk', links=['qorv_sdk_client', 'qorv_devsim']),
             appended('platform/fakesdk/src/api.cpp', '#include "devsim/site.h"'),
             ['platform/fakesdk/CMakeLists.txt: target qorv_fakesdk (platform/fakesdk) links '
              'qorv_devsim (devsim/src), which cmake/dependencies.txt does not allow',
              site + ', which target qorv_fakesdk may not use']),
            ('a header only included, reported where it includes',
             None, appended('platform/fakesdk/include/fakesdk.h', '#include "devsim/site.h"'),
             ['platform/fakesdk/include/fakesdk.h:3: includes devsim/site.h of target '
              'qorv_devsim, which target qorv_fakesdk does not link']),
            ('what a link keeps to itself is not linked through it',
             None, appended('brivane/live_view.cpp', '#include "devsim/wire/codec.h"'),
             ['brivane/live_view.cpp:2: includes devsim/wire/codec.h of target qorv_wire, '
              'which target qorv_brivane does not link']),
            ('an adapter including the other by a relative path',
             None, appended('brivane/live_view.cpp', '#include "../calmoth/plugin_adapter.h"'),
             ['brivane/live_view.cpp:2: includes calmoth/plugin_adapter.h of target '
              'qorv_calmoth, which target qorv_brivane does not link']),
            ('the host using the runtime behind the interface header',
             with_target('qorv_host_cli', links=['qorv_interface', 'qorv_media', 'qorv_common']),
             None,
             ['host/cli/CMakeLists.txt: target qorv_host_cli (host/cli) links qorv_common '
              '(common/runtime), which cmake/dependencies.txt does not allow']),
            ('the wire using the client side',
             with_target('qorv_wire', links=['qorv_media', 'qorv_sdk_client']), None,
             ['devsim/wire/CMakeLists.txt: target qorv_wire (devsim/wire) links qorv_sdk_client '
              '(platform/sdk_client), which cmake/dependencies.txt does not allow']),
            ('a folder without a rule',
             {**TARGETS, 'qorv_gadget': ('gadget', ['gadget.cpp'], None, [], [])},
             {**FILES, 'gadget/gadget.cpp': '\n'},
             ['gadget/CMakeLists.txt: target qorv_gadget (in gadget) has no rule in '
              'cmake/dependencies.txt']),
        ]
        for name, targets, files, expected in cases:
            with self.subTest(name):
                rc, lines = run_checker(targets or TARGETS, files or FILES)
                self.assertEqual(rc, 1)
                self.assertEqual(len(lines), len(expected), lines)
                for line, start in zip(lines, expected):
                    self.assertTrue(line.startswith(start), f'{line!r}\n  wanted {start!r}')


if __name__ == '__main__':
    unittest.main()
