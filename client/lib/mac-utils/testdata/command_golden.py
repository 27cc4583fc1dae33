#!/usr/bin/env python3
"""Writes command_templates.golden (key TAB template, in table order) from the numbered rows
of command_rows.txt, the command table as written; --check fails when the committed file differs."""
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROW = re.compile(r'^(\d+)\. "([a-z0-9_-]+)": (?:"(.*)"|`(.*)`); (?:no caller|callers:)')


def rows():
    out = []
    for line in (HERE / "command_rows.txt").read_text().splitlines():
        m = ROW.match(line)
        if not m:
            raise SystemExit(f"unreadable row: {line}")
        number, key, quoted, ticked = m.groups()
        if int(number) != len(out) + 1:
            raise SystemExit(f"row {number} out of order")
        out.append((key, quoted if quoted is not None else ticked))
    return out


def main():
    text = "".join(f"{key}\t{template}\n" for key, template in rows())
    target = HERE / "command_templates.golden"
    if "--check" in sys.argv[1:]:
        if target.read_text() != text:
            raise SystemExit(f"{target} is stale; run {pathlib.Path(__file__).name}")
        return
    target.write_text(text)


if __name__ == "__main__":
    main()
