"""Reads memcheck's XML for tools/valgrind-leaks.sh: fails on any record whose stack
passes through the extension, and counts the interpreter's own.

    python tools/valgrind_report.py MEMCHECK.xml
"""

import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
ours, theirs = [], 0
for error in root.iter("error"):
    kind = error.findtext("kind")
    stack = error.find("stack")
    frames = [] if stack is None else stack.findall("frame")
    if any("_brask_queue" in (f.findtext("obj") or "") for f in frames):
        ours.append((kind, error, frames))
    else:
        theirs += 1
print(f"memcheck records outside the extension (the interpreter's own): {theirs}")
if not ours:
    print("no leak and no memory error in the extension's own code")
    sys.exit(0)
print(f"{len(ours)} record(s) in the extension's own code:")
for kind, error, frames in ours:
    what = error.findtext("xwhat/text") or error.findtext("what")
    print(f"\n{kind}: {what}")
    for f in frames:
        fn = f.findtext("fn") or "?"
        where = f.findtext("file")
        line = f.findtext("line")
        loc = f"{where}:{line}" if where else (f.findtext("obj") or "")
        print(f"    {fn}  {loc}")
sys.exit(1)
