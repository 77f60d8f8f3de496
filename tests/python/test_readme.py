"""The README as a user reads it: every fenced Python block runs as written, in a fresh
interpreter, and every shell command it shows names files that exist and no placeholder; the
same for the benchmarks' README, and every relative link of either leads to a file that exists."""

import os
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
BENCH_README = ROOT / "bench" / "README.md"
DOCUMENTS = [README, BENCH_README]
BLOCK_TIME_LIMIT = 120  # seconds for one block, far above what any block needs
OPENING_COMMANDS = ["bash scripts/demo.sh", "bash scripts/test.sh"]
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def fenced_blocks(text):
    """(info string, body, line number of the opening fence) of every fenced block."""
    blocks = []
    pattern = re.compile(r"^```([^\n`]*)\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)
    for match in pattern.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        blocks.append((match.group(1).strip(), match.group(2), line))
    return blocks


def python_blocks():
    return [pytest.param(body, id=f"{document.relative_to(ROOT)} line {line}")
            for document in DOCUMENTS
            for info, body, line in fenced_blocks(document.read_text()) if info == "python"]


def relative_links(text):
    """The targets of the Markdown links of text (not in code) that are no web address, without
    their anchor."""
    prose = re.sub(r"^```.*?^```[ \t]*$", "", text, flags=re.MULTILINE | re.DOTALL)
    prose = re.sub(r"`[^`\n]*`", "", prose)
    targets = re.findall(r"\]\(([^)\s]+)\)", prose)
    return [target.split("#", 1)[0] for target in targets if "://" not in target]


def command_lines(body):
    """The non-empty lines of a block without their trailing comment."""
    lines = []
    for raw in body.splitlines():
        line = raw.split("#", 1)[0].strip()
        if line:
            lines.append(line)
    return lines


def test_fence_reader_on_a_small_document():
    text = "intro\n```python\nx = 1\n```\ntext\n```bash\nbash a.sh  # why\n\n```\n"
    assert fenced_blocks(text) == [("python", "x = 1\n", 2), ("bash", "bash a.sh  # why\n\n", 6)]
    assert command_lines("bash a.sh  # why\n\n  ls\n") == ["bash a.sh", "ls"]


def test_readme_opens_with_the_two_set_up_commands():
    info, body, _ = fenced_blocks(README.read_text())[0]
    assert info == "bash"
    assert command_lines(body) == OPENING_COMMANDS


def test_readme_has_python_blocks():
    assert python_blocks(), "README.md lost its code examples"


@pytest.mark.parametrize("body", python_blocks())
def test_python_block_runs_as_written(body):
    if UNDER_ASAN and "n_jobs=" in body:
        # Seen: the pool's workers start, then the call waits on them until its time limit.
        pytest.skip("joblib's worker processes stall under the preloaded sanitizer runtimes")
    done = subprocess.run([sys.executable, "-c", body], cwd=ROOT, capture_output=True, text=True,
                          timeout=BLOCK_TIME_LIMIT)
    assert done.returncode == 0, f"README.md block failed:\n{body}\n{done.stderr}"


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda d: str(d.relative_to(ROOT)))
def test_shell_commands_name_existing_files_and_no_placeholder(document):
    for info, body, line in fenced_blocks(document.read_text()):
        if info != "bash":
            continue
        for command in command_lines(body):
            assert not re.search(r"<[^>]*>", command), f"placeholder in line {line}: {command}"
            for word in shlex.split(command):
                path = word.split("=", 1)[-1]
                if re.fullmatch(r"(scripts|bench|examples|tests)/\S+\.(sh|py)", path):
                    assert (ROOT / path).is_file(), f"{path} ({document.name} line {line}) does not exist"


def test_link_reader_on_a_small_document():
    text = ("[a](bench/README.md) [b](../README.md#benchmarks) [c](https://x.org/a) [d](#top)"
            " `k[i](x)`\n```python\nk[i](y)\n```\n")
    assert relative_links(text) == ["bench/README.md", "../README.md", ""]


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda d: str(d.relative_to(ROOT)))
def test_relative_links_lead_to_files(document):
    links = [target for target in relative_links(document.read_text()) if target]
    for target in links:
        assert (document.parent / target).exists(), f"{document.name} links to {target}"


def test_readme_links_the_benchmarks_readme():
    assert "bench/README.md" in relative_links(README.read_text())
