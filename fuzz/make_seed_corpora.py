#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (build.sh fuzz reads them):

  tests/tools/corpus/ntriples_term_fuzz/  the W3C N-Triples syntax test files
  tests/tools/corpus/import_lines_fuzz/   (from ../shared/data) and a few lines
                                          of our own, in both folders
  tests/skiv/corpus/skiv_compile_fuzz/    the query texts of tests/skiv/*.cpp
  tests/plax/corpus/plax_stream_fuzz/     valid plax streams, one per plan

Run it from anywhere: python3 fuzz/make_seed_corpora.py [shared-data-dir].
It replaces the four folders' files; commit what it writes.
"""
import hashlib
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def reset(folder):
    path = os.path.join(ROOT, folder)
    os.makedirs(path, exist_ok=True)
    for name in os.listdir(path):
        if name != "README.md":
            os.remove(os.path.join(path, name))
    return path


def put(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def digest(data):
    return hashlib.sha1(data).hexdigest()[:12]


# --- N-Triples -------------------------------------------------------------

OWN_LINES = [
    # escapes in IRIs and literals, language tags, datatypes, blank nodes
    b'<http://a.example/caf\\u00E9> <http://a.example/p> "caf\\u00E9"@fr .',
    b'<urn:x:\\U0001F600> <urn:p> "\\U0001F600\\t\\"x\\"" .',
    b'_:b1 <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> _:b2 .',
    b'<s> <p> "12"^^<http://www.w3.org/2001/XMLSchema#integer> .',
    b'<s> <p> "1.5e3"^^<http://www.w3.org/2001/XMLSchema#double> .',
    b'<s> <p> "x"^^<urn:tavrel:new:datatype> .',
    b'<s> <p> "Cheers"@en-UK .',
    b'<s> <p> "bad \\u00G1 escape" .',
    b'<s\\u003E> <p> "unterminated',
    b'<s> <p> _:o.',
    # the importer's key rewrite of book numbers
    b'<s> <http://tavrel.org/key/soft.isbn.1234567890123> "best" .',
]


def ntriples(shared):
    # The term reader and the import pipeline start from the same files.
    count = 0
    for folder in ("tests/tools/corpus/ntriples_term_fuzz", "tests/tools/corpus/import_lines_fuzz"):
        count = ntriples_into(reset(folder), shared)
    return count


def ntriples_into(out, shared):
    w3c = os.path.join(shared, "w3c-ntriples", "rdf")
    count = 0
    for top, _, files in sorted(os.walk(w3c)):
        for name in sorted(files):
            if not name.endswith(".nt"):
                continue
            with open(os.path.join(top, name), "rb") as f:
                data = f.read()
            version = "12" if "rdf12" in top else "11"
            put(out, "w3c%s-%s" % (version, name), data)
            count += 1
    for line in OWN_LINES:
        put(out, "own-" + digest(line), line + b"\n")
    put(out, "own-all", b"\n".join(OWN_LINES) + b"\n")
    return count + len(OWN_LINES) + 1


# --- query texts -----------------------------------------------------------

# A C++ string literal (no raw strings in these tests), and the gap between
# adjacent literals that the compiler joins.
LITERAL = re.compile(rb'"((?:[^"\\\n]|\\.)*)"')
GAP = re.compile(rb'\s*')
SIMPLE = {b"n": b"\n", b"t": b"\t", b"r": b"\r", b"0": b"\0", b"\\": b"\\", b'"': b'"', b"'": b"'",
          b"a": b"\a", b"b": b"\b", b"f": b"\f", b"v": b"\v", b"?": b"?"}
QUERY_WORDS = (b"SELECT", b"CREATE", b"UPDATE", b"PREFIX", b"WHERE", b"select")


def unescape(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i:i + 1]
        if c != b"\\":
            out += c
            i += 1
            continue
        e = body[i + 1:i + 2]
        if e == b"x":
            m = re.match(rb"[0-9a-fA-F]+", body[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif e.isdigit():
            m = re.match(rb"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        else:
            out += SIMPLE.get(e, e)
            i += 2
    return bytes(out)


def literals(source):
    """The string literals of a source, adjacent ones joined."""
    pos = 0
    while True:
        m = LITERAL.search(source, pos)
        if not m:
            return
        text = unescape(m.group(1))
        pos = m.end()
        while True:
            g = GAP.match(source, pos)
            n = LITERAL.match(source, g.end())
            if not n:
                break
            text += unescape(n.group(1))
            pos = n.end()
        yield text


def queries():
    out = reset("tests/skiv/corpus/skiv_compile_fuzz")
    folder = os.path.join(ROOT, "tests", "skiv")
    seen = set()
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".cpp"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            source = f.read()
        for text in literals(source):
            if any(w in text for w in QUERY_WORDS) and text not in seen:
                seen.add(text)
                put(out, digest(text), text)
    return len(seen)


# --- plax streams ----------------------------------------------------------

def varint(v):
    if v < 0x80:
        return bytes([v])
    if v < 0x4000:
        return bytes([0x80 | (v >> 8), v & 0xFF])
    if v < 0x200000:
        return bytes([0xC0 | (v >> 16), (v >> 8) & 0xFF, v & 0xFF])
    if v < 0x10000000:
        return bytes([0xE0 | (v >> 24), (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF])
    return bytes([0xF0]) + v.to_bytes(4, "big")


def blob(type_, data):
    return varint(type_) + varint(len(data)) + data


def blob_list(items):
    return varint(len(items)) + b"".join(blob(t, d) for t, d in items)


# The target's plan byte: operation i is (plan >> ((i % 4) * 2)) & 3, with
# 0 a varint, 1 a tag, 2 a Blob, 3 a Blob list.
def value(op, i):
    if op == 0:
        return varint([0, 1, 0x7F, 0x80, 0x3FFF, 0x4000, 0x1FFFFF, 0x200000, 0xFFFFFFF, 0x10000000,
                       0xFFFFFFFF][i % 11])
    if op == 1:
        return bytes([[0x00, 0x01, 0x7F, 0xA5, 0xFF][i % 5]])
    if op == 2:
        return [blob(0, b""), blob(1, b"http://a.example/s"), blob(6, b"chat\0fr"),
                blob(12, b"42"), blob(0x10000, b"x" * 200)][i % 5]
    return [blob_list([]), blob_list([(1, b"urn:p"), (6, b"o")]),
            blob_list([(1, b"http://a.example/s"), (1, b"http://a.example/p"), (6, b"v" * 130)])][i % 3]


def plax():
    out = reset("tests/plax/corpus/plax_stream_fuzz")
    plans = [0x00, 0x55, 0xAA, 0xFF, 0xE4, 0x1B, 0x9C]
    for plan in plans:
        for ops in (4, 16):
            data = bytes([plan]) + b"".join(value((plan >> ((i % 4) * 2)) & 3, i) for i in range(ops))
            put(out, "plan%02x-%d" % (plan, ops), data)
    return 2 * len(plans)


def main():
    shared = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "..", "shared", "data")
    if not os.path.isdir(os.path.join(shared, "w3c-ntriples")):
        sys.exit("** no w3c-ntriples under %s (give the shared data folder)" % shared)
    print("-- ntriples_term_fuzz: %d seeds" % ntriples(shared))
    print("-- skiv_compile_fuzz: %d seeds" % queries())
    print("-- plax_stream_fuzz: %d seeds" % plax())


if __name__ == "__main__":
    main()
