"""The code blocks of docs/python.md run as doctests, in order and in one namespace, from the
source folder: what the page shows is what the package prints."""
from __future__ import annotations

import doctest
import os
import re
import tempfile

from conftest import SOURCE_DIR

PAGE = SOURCE_DIR / "docs" / "python.md"


def test_python_page_examples(monkeypatch, tmp_path):
    # The page's temporary folders go under this test's own.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    blocks = re.findall(r"^```python\n(.*?)^```", PAGE.read_text(), flags=re.S | re.M)
    assert len(blocks) >= 4
    monkeypatch.chdir(SOURCE_DIR)
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    namespace: dict = {}
    for number, block in enumerate(blocks):
        test = parser.get_doctest(block, namespace, f"{PAGE.name} block {number + 1}",
                                  str(PAGE), 0)
        assert test.examples, f"block {number + 1} has no example"
        runner.run(test, clear_globs=False)
        namespace = test.globs  # a doctest runs on a copy of the names it is given
    results = runner.summarize(verbose=False)
    assert results.failed == 0 and results.attempted > 20


def test_readme_use_runs(monkeypatch, capsys):
    readme = (SOURCE_DIR / "README.md").read_text()
    found = re.search(r"^( +)import ondrix\n(?:\1.*\n)+", readme, flags=re.M)
    assert found, "README shows no use of the package"
    code = "\n".join(line[len(found.group(1)):] for line in found.group(0).splitlines())
    monkeypatch.chdir(SOURCE_DIR)
    exec(compile(code, "README.md", "exec"), {})
    cycles, bound, delivered = capsys.readouterr().out.split()
    assert int(bound) <= int(cycles) and delivered == "True"
