#!/usr/bin/env bash
# Checks every `#include "..."` of the project against the table of allowed includes below and
# prints each include that goes the wrong way as "file:line: ...". Exits non-zero when there is one.
#
# The table: one row per unit, "unit: what it may include". A unit is a folder; a file belongs to
# the longest unit that holds it, and so does an included file. A unit may always include itself.
# "dir/*" stands for every unit below dir. A generated "name.pb.h" belongs to the folder of its
# name.proto. A row for a subfolder (say lib/mediakit/Rtsp) gives that folder an order of its own
# inside its parent; the parent's row then covers only the files outside such subfolders.
set -euo pipefail
cd "$(dirname "$0")/.."

table=$(cat <<'EOF'
# The libraries: toolkit, rpc and sip stand alone; the media kit stands on the toolkit.
lib/toolkit:
lib/rpc:
lib/sip:
lib/mediakit: lib/toolkit lib/mediakit/*

# The media kit's folders in their strict order (lib/mediakit/README.md): each includes only
# folders above it; a protocol folder only Util, Extension, Common, Server and the format it
# carries. Its top (Outputs.cpp, the row above) knows every folder.
lib/mediakit/Util: lib/toolkit
lib/mediakit/Extension: lib/toolkit lib/mediakit/Util
lib/mediakit/Common: lib/toolkit lib/mediakit/Util lib/mediakit/Extension
lib/mediakit/Server: lib/toolkit lib/mediakit/Util lib/mediakit/Extension lib/mediakit/Common
lib/mediakit/Ps: lib/toolkit lib/mediakit/Util lib/mediakit/Extension lib/mediakit/Common
lib/mediakit/Ts: lib/toolkit lib/mediakit/Util lib/mediakit/Extension lib/mediakit/Common
lib/mediakit/Flv: lib/toolkit lib/mediakit/Util lib/mediakit/Extension lib/mediakit/Common
lib/mediakit/Fmp4: lib/toolkit lib/mediakit/Util lib/mediakit/Extension lib/mediakit/Common
lib/mediakit/Rtp: lib/toolkit lib/mediakit/Util lib/mediakit/Extension lib/mediakit/Common lib/mediakit/Ps
lib/mediakit/Hls: lib/toolkit lib/mediakit/Util lib/mediakit/Extension lib/mediakit/Common lib/mediakit/Server lib/mediakit/Ts
lib/mediakit/Record: lib/toolkit lib/mediakit/Util lib/mediakit/Extension lib/mediakit/Common lib/mediakit/Server lib/mediakit/Ts
lib/mediakit/Rtsp: lib/toolkit lib/mediakit/Util lib/mediakit/Extension lib/mediakit/Common lib/mediakit/Server lib/mediakit/Rtp
lib/mediakit/Rtmp: lib/toolkit lib/mediakit/Util lib/mediakit/Extension lib/mediakit/Common lib/mediakit/Server lib/mediakit/Flv
lib/mediakit/Http: lib/toolkit lib/mediakit/Util lib/mediakit/Extension lib/mediakit/Common lib/mediakit/Server lib/mediakit/Flv
lib/mediakit/Rtc: lib/toolkit lib/mediakit/Util lib/mediakit/Extension lib/mediakit/Common lib/mediakit/Server
lib/mediakit/Player: lib/toolkit lib/mediakit/Util lib/mediakit/Extension lib/mediakit/Common lib/mediakit/Server lib/mediakit/Ts lib/mediakit/Flv lib/mediakit/Rtp lib/mediakit/Rtsp lib/mediakit/Rtmp lib/mediakit/Http

# The node, in its own order: common, log, config, then the media host, SIP and records, then the
# GB media service; main.cpp and exports.cpp on top, with the stream-manager plugin below them.
src/pb:
src/common: lib/* src/pb
src/log: src/common lib/* src/pb
src/config: src/common src/log lib/* src/pb
src/media: src/common src/log src/config lib/* src/pb
src/sip: src/common src/log src/config lib/* src/pb
src/record: src/common src/log src/config lib/* src/pb
src/gbs: src/common src/log src/config src/media src/sip src/record lib/* src/pb
plugins/streammgr: src/common src/log src/config lib/* src/pb
src: src/* plugins/* lib/*

# Peers on the libraries and the node's schema; benchmarks and tests on everything they measure,
# with the helpers both share (tests/support/node holds the helpers that need the node).
tools/platform-sim: lib/* src/pb
tools/gb-device: lib/* src/pb
tools/sip-harness: lib/* src/pb
tools/ps-receiver: lib/* src/pb tools/gb-device
tests/support: lib/*
tests/support/node: tests/support lib/* src/* tools/gb-device
bench: tests/support tests/support/node lib/* src/* tools/*
tests: tests/support tests/support/node lib/* src/* plugins/* tools/*
cmake:
EOF
)

python3 - "$table" <<'PY'
import os, re, subprocess, sys

rows = {}
for line in sys.argv[1].splitlines():
    line = line.split('#', 1)[0].strip()
    if not line:
        continue
    unit, _, allowed = line.partition(':')
    rows[unit.strip()] = allowed.split()

files = subprocess.run(['git', 'ls-files', '--cached', '--others', '--exclude-standard'],
                       capture_output=True, text=True, check=True).stdout.split()
files = [f for f in files if os.path.exists(f)]
sources = [f for f in files if f.endswith(('.h', '.hpp', '.cpp', '.cc'))]
source_set = set(sources)
protos = {}
for f in files:
    if f.endswith('.proto'):
        protos.setdefault(os.path.basename(f)[:-len('.proto')], []).append(os.path.dirname(f))
by_suffix = {}
for f in sources:
    parts = f.split('/')
    for i in range(len(parts)):
        by_suffix.setdefault('/'.join(parts[i:]), []).append(f)

def unit_of(path):
    best = None
    for unit in rows:
        if (path == unit or path.startswith(unit + '/')) and (best is None or len(unit) > len(best)):
            best = unit
    return best

def allows(unit, target):
    if target == unit:
        return True
    for entry in rows[unit]:
        if entry == target or (entry.endswith('/*') and target.startswith(entry[:-1])):
            return True
    return False

def resolve(source, name):
    # the including file's folder, then the one file of the project that ends with the name
    local = os.path.normpath(os.path.join(os.path.dirname(source), name))
    if local in source_set:
        return local
    if name.endswith('.pb.h'):
        dirs = protos.get(os.path.basename(name)[:-len('.pb.h')], [])
        return dirs[0] + '/' + os.path.basename(name) if len(dirs) == 1 else None
    found = by_suffix.get(name, [])
    if len(found) > 1:
        # a name that several folders hold: the one in the including file's own tree
        top = source.split('/')[0]
        found = [f for f in found if f.startswith(top + '/')] or found
    return found[0] if len(found) == 1 else None

include = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
wrong = 0
for source in sources:
    unit = unit_of(source)
    if unit is None:
        print(f'{source}: no row of the layer table holds this file')
        wrong += 1
        continue
    with open(source, encoding='utf-8', errors='replace') as text:
        for number, line in enumerate(text, 1):
            m = include.match(line)
            if not m:
                continue
            target = resolve(source, m.group(1))
            if target is None:
                continue  # not a file of the project
            target_unit = unit_of(target)
            if target_unit is None or not allows(unit, target_unit):
                print(f'{source}:{number}: {unit} may not include {target} ({target_unit})')
                wrong += 1
if wrong:
    print(f'{wrong} include(s) against the layer table in scripts/check-layers.sh')
    sys.exit(1)
print(f'layers: {len(sources)} files checked, every include goes the allowed way')
PY
