#!/usr/bin/env python3
"""The engine's layers, lowest first; a file includes only its own layer and
those below it. lua/ holds the glue between Lua's own sources and the
platform, just above it. app/util holds leaf utilities: of the receipt engine they
include only each other. The scriptlets reach the engine through
app/script_api.h alone. Prints each include that breaks the rule."""
import os
import re
import sys

LAYERS = ['bsp', 'lua', 'net', 'support', 'des', 'app', 'slave']
SAME_LAYER = {'scriptlet': 'app'}  # the scriptlets and the receipt engine call each other
SCRIPT_SURFACE = 'app/script_api.h'


def layer(path):
    top = path.split('/')[0]
    top = SAME_LAYER.get(top, top)
    return LAYERS.index(top) if top in LAYERS else None


def main(root):
    broken = []
    for top in LAYERS + list(SAME_LAYER):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if not name.endswith(('.h', '.cpp')):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                with open(os.path.join(root, path), encoding='utf-8') as f:
                    includes = re.findall(r'^#include "([^"]+)"', f.read(), re.M)
                for inc in includes:
                    to = layer(inc)
                    if to is None:
                        continue
                    if to > layer(path):
                        broken.append(f'{path} includes {inc}, a higher layer')
                    elif path.startswith('app/util/') and inc.startswith('app/') and not inc.startswith('app/util/'):
                        broken.append(f'{path} includes {inc}: a leaf utility')
                    elif path.startswith('scriptlet/') and inc.split('/')[0] != 'scriptlet' and inc != SCRIPT_SURFACE:
                        broken.append(f'{path} includes {inc}: scriptlets use {SCRIPT_SURFACE}')
    for line in broken:
        print(line)
    print(f'{len(broken)} includes break the layering')
    return 1 if broken else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else '.'))
