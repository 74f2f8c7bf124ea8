#!/usr/bin/env python3
"""The host's folders and the folders each may include, lowest first. A
folder includes only itself and those named for it; platform/ includes
nothing of the host, and only the program's own folder (app/, where the main
window is) includes windows/. Prints each include that breaks the rule and
each file in a folder not named here."""
import os
import re
import sys

ALLOWED = {
    'platform': set(),
    'core': {'platform'},
    'engine': {'core', 'platform'},
    'ports': {'core', 'platform'},
    'render': {'core', 'platform'},
    'keyboard': {'core', 'platform'},
    'printing': {'ports', 'core', 'platform'},
    'streams': {'engine', 'printing', 'ports', 'core', 'platform'},
    'browser': {'engine', 'core', 'platform'},
    'windows': {'render', 'printing', 'ports', 'core', 'platform'},
    'app': {'windows', 'browser', 'keyboard', 'streams', 'render', 'printing', 'ports', 'engine', 'core',
            'platform'},
}


def main(root):
    host = os.path.join(root, 'host')
    broken = []
    for folder, _, names in os.walk(host):
        for name in names:
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.relpath(os.path.join(folder, name), root)
            parts = path.split('/')
            if len(parts) != 3 or parts[1] not in ALLOWED:
                broken.append(f'{path} is in no folder of the host')
                continue
            own = parts[1]
            with open(os.path.join(root, path), encoding='utf-8') as f:
                includes = re.findall(r'^#include "host/([^"]+)"', f.read(), re.M)
            for inc in includes:
                to = inc.split('/')[0]
                if to != own and to not in ALLOWED[own]:
                    may = ', '.join(sorted(ALLOWED[own]))
                    rule = f'may include only {may}' if may else 'includes nothing of the host'
                    broken.append(f'{path} includes host/{inc}: {own}/ {rule}')
    for line in broken:
        print(line)
    print(f'{len(broken)} includes break the host\'s folders')
    return 1 if broken else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else '.'))
