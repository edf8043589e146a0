#!/usr/bin/env python3
"""Reads one CSV file the way a spreadsheet script would.

    csv_cells.py FILE   prints the records of FILE, read by Python's csv
                        module in strict mode, as one JSON array of arrays
                        of strings

Exits 1 (with the reason on one line) when the file is not UTF-8, starts
with a byte-order mark, ends a record with CR LF, leaves its last record
without a line end, or the reader rejects it; 2 on bad usage.
"""

import csv
import io
import json
import sys


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    if data.startswith(b"\xef\xbb\xbf"):
        print("starts with a byte-order mark")
        return 1
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        print(f"not UTF-8: {e}")
        return 1
    try:
        reader = csv.reader(io.StringIO(text, newline=""), strict=True)
        rows = list(reader)
    except csv.Error as e:
        print(f"csv: {e}")
        return 1
    if "\r\n" in text and not any("\r\n" in cell for row in rows for cell in row):
        print("records end with CR LF")
        return 1
    if text and not text.endswith("\n"):
        print("the last record has no line end")
        return 1
    print(json.dumps(rows, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
