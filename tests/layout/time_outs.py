#!/usr/bin/env python3
"""Every test of a build tree has a time-out of its own, so that a test that
hangs fails with its name instead of holding the whole run until CI gives
up. Asks CTest for the tree's tests (the build tree is the argument) and
prints each one without a time-out."""
import json
import subprocess
import sys


def main(tree):
    listing = subprocess.run(['ctest', '--test-dir', tree, '--show-only=json-v1'], capture_output=True, text=True,
                             check=True)
    tests = json.loads(listing.stdout)['tests']
    untimed = [test['name'] for test in tests
               if not any(p['name'] == 'TIMEOUT' and p['value'] > 0 for p in test.get('properties', []))]
    for name in untimed:
        print(f'{name} has no time-out')
    print(f'{len(untimed)} of {len(tests)} tests have no time-out')
    return 1 if untimed or not tests else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
