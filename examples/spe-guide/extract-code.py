#!/usr/bin/env python3
"""Writes the C++ code blocks of a Markdown guide into files, so that a build compiles them.

Usage: extract-code.py GUIDE.md OUTPUT_DIR

Every ```cpp block must follow a line <!-- compiled: NAME.cpp --> (an HTML comment, not shown
when the page is rendered); it is written to OUTPUT_DIR/NAME.cpp. An unmarked ```cpp block,
a marker without its block, or two blocks of one name fail the extraction, so that no block of
the guide escapes the build. Exits 1 with a message naming the line on any such fault.
"""
import os
import re
import sys

MARKER = re.compile(r"^<!-- compiled: ([A-Za-z0-9_-]+\.cpp) -->\s*$")
FENCE = re.compile(r"^(\s*)(`{3,})(.*)$")


def extract(lines):
    blocks = {}
    pending = None  # (name, line number) of a marker waiting for its block
    fence = None  # the open fence's backticks, with (name, start, lines) for a cpp block
    for number, line in enumerate(lines, 1):
        if fence is not None:
            ticks, block = fence
            match = FENCE.match(line)
            if match and match.group(2).startswith(ticks) and not match.group(3).strip():
                if block is not None:
                    name, start, body = block
                    blocks[name] = (start, "".join(body))
                fence = None
            elif block is not None:
                block[2].append(line)
            continue
        marker = MARKER.match(line)
        if marker:
            if pending is not None:
                raise ValueError(f"line {pending[1]}: marker {pending[0]} has no ```cpp block")
            pending = (marker.group(1), number)
            continue
        match = FENCE.match(line)
        if match:
            language = match.group(3).strip().split()[0] if match.group(3).strip() else ""
            block = None
            if language in ("cpp", "c++", "cxx"):
                if pending is None:
                    raise ValueError(f"line {number}: ```cpp block without a compiled marker")
                name = pending[0]
                if name in blocks:
                    raise ValueError(f"line {number}: a second block named {name}")
                block = (name, number, [])
            elif pending is not None:
                raise ValueError(f"line {pending[1]}: marker {pending[0]} is not followed by ```cpp")
            pending = None
            fence = (match.group(2), block)
            continue
        if pending is not None and line.strip():
            raise ValueError(f"line {pending[1]}: marker {pending[0]} is not followed by ```cpp")
    if fence is not None:
        raise ValueError("the guide ends inside a code block")
    if pending is not None:
        raise ValueError(f"line {pending[1]}: marker {pending[0]} has no ```cpp block")
    return blocks


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: extract-code.py GUIDE.md OUTPUT_DIR")
    guide, output = sys.argv[1], sys.argv[2]
    with open(guide, encoding="utf-8") as file:
        lines = file.readlines()
    try:
        blocks = extract(lines)
    except ValueError as error:
        sys.exit(f"{guide}: {error}")
    if not blocks:
        sys.exit(f"{guide}: no compiled ```cpp block")
    os.makedirs(output, exist_ok=True)
    for name, (start, text) in sorted(blocks.items()):
        with open(os.path.join(output, name), "w", encoding="utf-8") as file:
            # Compiler messages name the guide's own lines.
            file.write(f'#line {start + 1} "{os.path.abspath(guide)}"\n{text}')
        print(f"{name}: {guide} line {start + 1}")


if __name__ == "__main__":
    main()
