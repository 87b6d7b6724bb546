"""Tests of doc_link_check.py on small pages: the anchors it derives and the links it refuses."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import doc_link_check  # noqa: E402


@pytest.mark.parametrize(
    "heading, anchor",
    [
        ("Results", "results"),
        ("Run of 2027-01-01, 07:09 UTC, with the cut by earliest start",
         "run-of-2027-01-01-0709-utc-with-the-cut-by-earliest-start"),
        ("The greedy's rules and constants", "the-greedys-rules-and-constants"),
        ("`random-sparse`", "random-sparse"),
        ("The tables of `run_phase_workloads.sh`", "the-tables-of-run_phase_workloadssh"),
        ("Search and append per transfer: one layout step and reuse",
         "search-and-append-per-transfer-one-layout-step-and-reuse"),
        ("A [linked](other.md) heading", "a-linked-heading"),
    ],
)
def test_anchor_of_a_heading(heading, anchor):
    assert doc_link_check.anchor_of(heading) == anchor


@pytest.fixture
def pages(tmp_path):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "other.md").write_text(
        "# Other\n\n## Effort\n\n## Effort\n\n```\n## Not a heading\n```\n\n    ## Indented code\n",
        encoding="utf-8")
    (tmp_path / "docs" / "picture.png").write_bytes(b"\x89PNG")

    def check(text):
        page = tmp_path / "docs" / "page.md"
        page.write_text("# Page\n\n## Here\n\n" + text + "\n", encoding="utf-8")
        return [(target, reason) for _, target, reason in doc_link_check.broken_links(page)]

    return check


@pytest.mark.parametrize(
    "text",
    [
        "[a](other.md) [b](other.md#effort) [c](other.md#effort-1) [d](#here) [e](other.md#other)",
        "![p](picture.png) [web](https://example.org/x.md#nothing) [mail](mailto:a@b.c)",
        "`[in code](missing.md)`",
        "```\n[in a fence](missing.md)\n```",
        "    [indented code](missing.md)",
        "[folder](.)",
    ],
)
def test_links_that_resolve(pages, text):
    assert pages(text) == []


@pytest.mark.parametrize(
    "text, target, reason",
    [
        ("[a](missing.md)", "missing.md", "no such file"),
        ("[a](../docs/missing.md#effort)", "../docs/missing.md#effort", "no such file"),
        ("[a](other.md#efort)", "other.md#efort", "no heading with the anchor #efort"),
        ("[a](other.md#effort-2)", "other.md#effort-2", "no heading with the anchor #effort-2"),
        ("[a](other.md#not-a-heading)", "other.md#not-a-heading",
         "no heading with the anchor #not-a-heading"),
        ("[a](other.md#indented-code)", "other.md#indented-code",
         "no heading with the anchor #indented-code"),
        ("[a](#there)", "#there", "no heading with the anchor #there"),
        ("![p](picture.png#top)", "picture.png#top",
         "an anchor into a file that is not a Markdown page"),
    ],
)
def test_broken_links(pages, text, target, reason):
    assert pages(text) == [(target, reason)]


def test_main_reports_every_broken_link_and_fails(tmp_path, capsys):
    (tmp_path / "a.md").write_text("# A\n\n[x](b.md) [y](a.md#a) [z](a.md#b)\n", encoding="utf-8")
    (tmp_path / "good.md").write_text("# Good\n\n[a](a.md#a)\n", encoding="utf-8")
    assert doc_link_check.main([str(tmp_path)]) == 1
    out = capsys.readouterr().out
    assert "a.md:3: b.md: no such file" in out
    assert "a.md:3: a.md#b: no heading with the anchor #b" in out
    assert "2 broken link(s)" in out
    assert doc_link_check.main([str(tmp_path / "good.md")]) == 0
