#!/usr/bin/env python3
"""Checks the relative links of Markdown pages.

Every link `[text](target)` or `![alt](target)` outside code whose target is not a URL must
name an existing file (relative to the page), and a `#fragment` must be the anchor of a heading
of the page it names, derived as GitHub derives it: the heading's text in lower case, without
punctuation other than `-` and `_`, spaces turned into `-`, and `-1`, `-2`, ... appended to
repeated anchors.

    doc_link_check.py PAGE.md|FOLDER...

A folder stands for the Markdown pages directly inside it.

Prints one line per broken link and exits with status 1 when there is one.
"""

import re
import sys
from pathlib import Path

FENCE = re.compile(r"^\s{0,3}(```|~~~)")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
URL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def prose_lines(text):
    """Yields (line number, line) of the lines outside fenced and indented code blocks."""
    in_fence = False
    previous_blank = True
    in_indented = False
    for number, line in enumerate(text.splitlines(), start=1):
        if FENCE.match(line):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        blank = not line.strip()
        if line.startswith(("    ", "\t")) and (previous_blank or in_indented) and not blank:
            in_indented = True
            continue
        if not blank:
            in_indented = False
        previous_blank = blank
        yield number, line


def anchor_of(heading):
    """The anchor GitHub gives a heading's text (before repeats are numbered)."""
    text = CODE_SPAN.sub(lambda match: match.group(2), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(page):
    """Every heading anchor of a page, repeats numbered as GitHub numbers them."""
    seen = {}
    result = set()
    for _, line in prose_lines(page.read_text(encoding="utf-8")):
        match = HEADING.match(line)
        if not match:
            continue
        base = anchor_of(match.group(2))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def broken_links(page):
    """(line number, target, reason) of every broken relative link of a page."""
    cache = {}
    for number, line in prose_lines(page.read_text(encoding="utf-8")):
        for match in LINK.finditer(CODE_SPAN.sub("", line)):
            target = match.group(1)
            if URL.match(target):
                continue
            path_part, _, fragment = target.partition("#")
            linked = (page.parent / path_part).resolve() if path_part else page.resolve()
            if not linked.exists():
                yield number, target, "no such file"
                continue
            if not fragment:
                continue
            if linked.suffix != ".md" or linked.is_dir():
                yield number, target, "an anchor into a file that is not a Markdown page"
                continue
            if linked not in cache:
                cache[linked] = anchors(linked)
            if fragment not in cache[linked]:
                yield number, target, f"no heading with the anchor #{fragment}"


def main(arguments):
    if not arguments:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    pages = []
    for name in arguments:
        path = Path(name)
        pages.extend(sorted(path.glob("*.md")) if path.is_dir() else [path])
    broken = 0
    for page in pages:
        name = str(page)
        if not page.is_file():
            print(f"{name}: no such page", file=sys.stderr)
            broken += 1
            continue
        for number, target, reason in broken_links(page):
            print(f"{name}:{number}: {target}: {reason}")
            broken += 1
    if broken:
        print(f"{broken} broken link(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
