"""scripts/check-format.sh on files of its own: one written in the house style passes, and
each way of breaking it (a line past 100 columns, the pointer on the name, a brace on its
own line) fails and is named by --list."""
import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.normpath(os.path.join(HERE, '..', '..', 'scripts', 'check-format.sh'))

GOOD = '''#include <cstdio>

namespace qorv {

int countNames(const char* name, int count) {
  if (name == nullptr) return 0;
  return count;
}

}  // namespace qorv
'''

BAD = {
    'a line past 100 columns':
        GOOD.replace('int count)', 'int count, int anotherArgumentWhoseNameIsLong, '
                                   'int yetAnotherArgumentMakingTheLineTooLong)'),
    'the pointer on the name': GOOD.replace('const char* name', 'const char *name'),
    'a brace on its own line': GOOD.replace('int count) {', 'int count)\n{'),
}


def run(*args):
    return subprocess.run([CHECKER, *args], capture_output=True, text=True)


class CheckFormat(unittest.TestCase):
    def test_the_house_style_passes(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'good.cpp')
            with open(path, 'w') as f:
                f.write(GOOD)
            done = run(path)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_each_break_is_caught_and_listed(self):
        with tempfile.TemporaryDirectory() as d:
            good = os.path.join(d, 'good.cpp')
            with open(good, 'w') as f:
                f.write(GOOD)
            for name, text in BAD.items():
                with self.subTest(name):
                    bad = os.path.join(d, 'bad.cpp')
                    with open(bad, 'w') as f:
                        f.write(text)
                    self.assertEqual(run(bad).returncode, 1)
                    listed = run('--list', good, bad)
                    self.assertEqual(listed.returncode, 1)
                    self.assertEqual(listed.stdout.splitlines(), [bad])


if __name__ == '__main__':
    unittest.main()
