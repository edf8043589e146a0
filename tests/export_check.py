#!/usr/bin/env python3
"""Reads an export folder the way a browser or a script would.

    export_check.py html ROOT   every *.html below ROOT: a doctype, every
                                element closed in order, every href/src a
                                relative link to an existing file inside ROOT
    export_check.py json ROOT   every messages.json below ROOT: parses with
                                Python's own JSON reader, has the document's
                                keys in order, and, where messages.csv stands
                                beside it, holds exactly its messages in order

Prints one line per problem and "ok: N files" at the end; exits 1 when a
problem was found, 2 on bad usage.
"""

import csv
import json
import os
import re
import sys
import urllib.parse
from html.parser import HTMLParser

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}

ROOT_KEYS = ["exporter", "version", "exported_at", "device_name", "me_label", "chat", "messages"]
CHAT_KEYS = ["rowid", "guid", "identifier", "display_name", "is_group", "service", "participants",
             "message_count", "deleted_count", "last_message_date"]
HANDLE_KEYS = ["rowid", "id", "service", "contact_name"]
MESSAGE_KEYS = ["rowid", "guid", "chat_rowid", "date", "date_read", "date_delivered", "is_from_me", "sender",
                "service", "subject", "text", "text_from_attributed_body", "is_delivered", "is_read", "is_sent",
                "was_data_detected", "item_type", "group_action_type", "associated_message_type",
                "associated_message_guid", "thread_originator_guid", "date_edited", "date_retracted",
                "attachments", "reactions", "is_audio_message", "expressive_send_style_id", "balloon_bundle_id",
                "error", "edit_history", "has_unsent_part", "deleted_date", "sender_display", "status",
                "date_local", "attachment_files"]
ATTACHMENT_KEYS = ["rowid", "guid", "device_path", "filename", "mime_type", "uti", "total_bytes", "is_sticker",
                   "file_id"]
REACTION_KEYS = ["kind", "removed", "sender", "date", "emoji"]
EDIT_KEYS = ["date", "text"]
SERVICES = {"IMessage", "Sms", "Rcs", "Other"}
DATE_Z = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z$")
DATE_OFFSET = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$")


class PageChecker(HTMLParser):
    def __init__(self, page, root, problems):
        super().__init__(convert_charrefs=True)
        self.page = page
        self.root = root
        self.problems = problems
        self.stack = []
        self.doctype = False
        self.links = 0

    def problem(self, text):
        line, col = self.getpos()
        self.problems.append(f"{self.page}:{line}:{col}: {text}")

    def handle_decl(self, decl):
        if decl.lower() == "doctype html":
            self.doctype = True

    def handle_starttag(self, tag, attrs):
        self.check_links(tag, attrs)
        if tag not in VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.check_links(tag, attrs)
        if tag not in VOID:
            self.problem(f"<{tag}/> is not a void element")

    def handle_endtag(self, tag):
        if tag in VOID:
            self.problem(f"end tag of void element </{tag}>")
        elif not self.stack:
            self.problem(f"</{tag}> closes nothing")
        elif self.stack[-1] != tag:
            self.problem(f"</{tag}> closes <{self.stack[-1]}>")
            if tag in self.stack:
                while self.stack and self.stack.pop() != tag:
                    pass
        else:
            self.stack.pop()

    def check_links(self, tag, attrs):
        seen = set()
        for name, value in attrs:
            if name in seen:
                self.problem(f"<{tag}> repeats attribute {name}")
            seen.add(name)
            if name not in ("href", "src"):
                continue
            self.links += 1
            if value is None or value == "":
                self.problem(f"<{tag}> has an empty {name}")
                continue
            parts = urllib.parse.urlsplit(value)
            if parts.scheme or parts.netloc or value.startswith("/"):
                self.problem(f"{name}={value!r} is not a relative link")
                continue
            if parts.query or parts.fragment:
                self.problem(f"{name}={value!r} has a query or fragment: a file name lost part of itself")
                continue
            target = os.path.normpath(os.path.join(os.path.dirname(self.page), urllib.parse.unquote(parts.path)))
            real_root = os.path.realpath(self.root)
            if os.path.commonpath([os.path.realpath(target), real_root]) != real_root:
                self.problem(f"{name}={value!r} leaves the export folder")
            elif not os.path.isfile(target):
                self.problem(f"{name}={value!r} names no file ({target})")

    def finish(self):
        self.close()
        if not self.doctype:
            self.problem("no <!doctype html>")
        if self.stack:
            self.problem("left open: " + " ".join(f"<{t}>" for t in self.stack))


def check_html(root):
    problems, count, links = [], 0, 0
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith(".html"):
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                data = f.read()
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError as e:
                problems.append(f"{path}: not UTF-8: {e}")
                continue
            checker = PageChecker(path, root, problems)
            checker.feed(text)
            checker.finish()
            count += 1
            links += checker.links
    return problems, f"{count} pages, {links} links"


def expect_keys(where, obj, keys, problems):
    if not isinstance(obj, dict):
        problems.append(f"{where}: not an object")
        return False
    if list(obj.keys()) != keys:
        problems.append(f"{where}: keys {list(obj.keys())} instead of {keys}")
        return False
    return True


def expect_date(where, value, problems, pattern=DATE_Z):
    if value is not None and (not isinstance(value, str) or not pattern.match(value)):
        problems.append(f"{where}: {value!r} is not an RFC 3339 date")


def reject_constant(name):
    raise ValueError(f"{name} is not JSON")


def check_document(path, problems):
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"\xef\xbb\xbf"):
        problems.append(f"{path}: starts with a byte-order mark")
    try:
        doc = json.loads(data.decode("utf-8"), parse_constant=reject_constant)
    except (UnicodeDecodeError, ValueError) as e:
        problems.append(f"{path}: does not parse: {e}")
        return None
    if not expect_keys(path, doc, ROOT_KEYS, problems):
        return None
    expect_date(f"{path}: exported_at", doc["exported_at"], problems, DATE_OFFSET)
    chat = doc["chat"]
    if expect_keys(f"{path}: chat", chat, CHAT_KEYS, problems):
        if chat["service"] not in SERVICES:
            problems.append(f"{path}: chat service {chat['service']!r}")
        for h in chat["participants"]:
            expect_keys(f"{path}: participant", h, HANDLE_KEYS, problems)
        expect_date(f"{path}: last_message_date", chat["last_message_date"], problems)
    for i, m in enumerate(doc["messages"]):
        where = f"{path}: message {i}"
        if not expect_keys(where, m, MESSAGE_KEYS, problems):
            continue
        if m["service"] not in SERVICES:
            problems.append(f"{where}: service {m['service']!r}")
        for key in ("date", "date_read", "date_delivered", "date_edited", "date_retracted", "deleted_date"):
            expect_date(f"{where}: {key}", m[key], problems)
        if m["sender"] is not None:
            expect_keys(f"{where}: sender", m["sender"], HANDLE_KEYS, problems)
        for a in m["attachments"]:
            expect_keys(f"{where}: attachment", a, ATTACHMENT_KEYS, problems)
        for r in m["reactions"]:
            if expect_keys(f"{where}: reaction", r, REACTION_KEYS, problems):
                expect_date(f"{where}: reaction date", r["date"], problems)
        for e in m["edit_history"]:
            if expect_keys(f"{where}: edit", e, EDIT_KEYS, problems):
                expect_date(f"{where}: edit date", e["date"], problems)
        if len(m["attachment_files"]) != len(m["attachments"]):
            problems.append(f"{where}: {len(m['attachment_files'])} attachment_files for "
                            f"{len(m['attachments'])} attachments")
    return doc


def check_json(root):
    problems, count, messages = [], 0, 0
    for folder, _, files in os.walk(root):
        if "messages.json" not in files:
            continue
        path = os.path.join(folder, "messages.json")
        doc = check_document(path, problems)
        count += 1
        if doc is None:
            continue
        messages += len(doc["messages"])
        if "messages.csv" in files:
            with open(os.path.join(folder, "messages.csv"), newline="", encoding="utf-8") as f:
                rows = list(csv.DictReader(f))
            from_csv = [(int(r["message_id"]), r["guid"], r["text"]) for r in rows]
            from_json = [(m["rowid"], m["guid"]) for m in doc["messages"]]
            if [(r, g) for r, g, _ in from_csv] != from_json:
                problems.append(f"{path}: messages {from_json} but messages.csv has "
                                f"{[(r, g) for r, g, _ in from_csv]}")
            else:
                for (_, _, csv_text), m in zip(from_csv, doc["messages"]):
                    if m["text"] is not None and m["text"] != csv_text:
                        problems.append(f"{path}: message {m['rowid']} text {m['text']!r} but csv {csv_text!r}")
    return problems, f"{count} documents, {messages} messages"


def main(argv):
    if len(argv) != 3 or argv[1] not in ("html", "json"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    problems, counted = (check_html if argv[1] == "html" else check_json)(argv[2])
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"ok: {counted}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
