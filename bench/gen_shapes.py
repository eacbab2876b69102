#!/usr/bin/env python3
"""N-Triples shaped like real data sets, for bench/shapes.sh.

  gen_shapes.py zipf OUT [triples] [predicates]   predicates drawn by a Zipf
      law (s = 1) over the predicates, each subject's triples together,
      objects random (defaults 2,000,000 and 50,000)
  gen_shapes.py preds OUT [triples] [predicates]  subjects, predicates and
      objects uniform (defaults 200,000 and 100)
  gen_shapes.py types OUT [datatypes]             one triple per datatype, each
      with its own datatype IRI (default 5,000)

The output is deterministic (fixed seed), so runs compare.
"""
import bisect
import random
import sys

BASE = "http://bench.example.org/"


def zipf_table(n):
    acc, table = 0.0, []
    for k in range(1, n + 1):
        acc += 1.0 / k
        table.append(acc)
    return table


def write_random(out, triples, predicates, zipf):
    rnd = random.Random(26)
    table = zipf_table(predicates) if zipf else None
    total = table[-1] if zipf else 0
    subjects = max(1, triples // 8)
    lines = []
    s, left = 0, 0
    for _ in range(triples):
        if zipf:
            p = bisect.bisect_left(table, rnd.random() * total)
            # As in real dumps, a subject's triples come together (1 to 15
            # of them, 8 on average).
            if left == 0:
                s, left = s + 1, rnd.randint(1, 15)
            left -= 1
        else:
            p = rnd.randrange(predicates)
            s = rnd.randrange(subjects)
        if rnd.random() < 0.5:
            o = "<%sr/%d>" % (BASE, rnd.randrange(subjects))
        else:
            o = '"%d"' % rnd.randrange(1 << 20)
        lines.append("<%ss/%d> <%sp/%d> %s .\n" % (BASE, s, BASE, p, o))
        if len(lines) >= 65536:
            out.writelines(lines)
            lines.clear()
    out.writelines(lines)


def write_types(out, datatypes):
    for i in range(datatypes):
        out.write('<%ss/%d> <%sp/value> "%d"^^<%sunit/%d> .\n' % (BASE, i, BASE, i, BASE, i))


def main(argv):
    if len(argv) < 3 or argv[1] not in ("zipf", "preds", "types"):
        sys.stderr.write(__doc__)
        return 1
    kind, path = argv[1], argv[2]
    nums = [int(a) for a in argv[3:]]
    with open(path, "w", encoding="ascii") as out:
        if kind == "types":
            write_types(out, nums[0] if nums else 5000)
        elif kind == "zipf":
            write_random(out, nums[0] if nums else 2000000, nums[1] if len(nums) > 1 else 50000, True)
        else:
            write_random(out, nums[0] if nums else 200000, nums[1] if len(nums) > 1 else 100, False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
