#!/usr/bin/python3
"""Extracts the published test vectors the crypto tests use into the project's test data.

From the RFC 5869 HKDF cases and four Project Wycheproof files it keeps only the case data:
ids, inputs, expected outputs, verdicts and flags, with the group parameters the cases need.
The files' headers, notes and per-case comments are left behind.

  extract_vectors.py [--shared DIR] [--out FILE]   writes the extraction
  extract_vectors.py --check [--shared DIR] [--out FILE]
      exit 0 when FILE equals a fresh extraction from DIR, 1 when it differs,
      77 when DIR is absent (nothing to check against)

DIR defaults to ../shared/testdata beside the checkout; FILE to tests/qv1/data/published_vectors.json.
"""

import argparse
import json
import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_SHARED = os.path.join(REPO, "..", "shared", "testdata")
DEFAULT_OUT = os.path.join(REPO, "tests", "qv1", "data", "published_vectors.json")

SOURCE = ("RFC 5869 Appendix A (IETF Trust Legal Provisions, BSD-3-Clause); Project Wycheproof "
          "testvectors_v1 at C2SP/wycheproof dac1dd4729fd (Apache License 2.0)")

# Per file: the group fields kept and the test fields kept, in output order.
WYCHEPROOF = {
    "wycheproof/ecdh_secp256r1_test.json":
        (["curve", "encoding"], ["tcId", "flags", "private", "public", "shared", "result"]),
    "wycheproof/ecdh_secp256r1_ecpoint_test.json":
        (["curve", "encoding"], ["tcId", "flags", "private", "public", "shared", "result"]),
    "wycheproof/hkdf_sha256_test.json":
        (["keySize"], ["tcId", "flags", "ikm", "salt", "info", "size", "okm", "result"]),
    "wycheproof/hmac_sha256_test.json":
        (["keySize", "tagSize"], ["tcId", "flags", "key", "msg", "tag", "result"]),
}
RFC5869 = ("rfc5869.json", ["name", "ikm_hex", "salt_hex", "info_hex", "L", "prk_hex", "okm_hex"])


def dumps(value):
    return json.dumps(value, ensure_ascii=True, separators=(", ", ": "))


def pick(obj, fields):
    missing = [f for f in fields if f not in obj]
    if missing:
        raise ValueError("missing fields %s in %s" % (missing, dumps(obj)[:120]))
    return {f: obj[f] for f in fields}


def extract(shared):
    """The extraction as text: one case per line, so a change shows as a one-line diff."""
    def load(rel):
        with open(os.path.join(shared, rel), encoding="utf-8") as f:
            return json.load(f)

    out = ['{"source": %s,' % dumps(SOURCE)]
    rel, fields = RFC5869
    cases = load(rel)
    out.append("%s: [" % dumps(rel))
    out.append(",\n".join(dumps(pick(c, fields)) for c in cases))
    out.append("],")
    for n, (rel, (group_fields, test_fields)) in enumerate(WYCHEPROOF.items()):
        doc = load(rel)
        out.append('%s: {"testGroups": [' % dumps(rel))
        groups = []
        for g in doc["testGroups"]:
            head = dumps(pick(g, group_fields))[:-1]
            tests = ",\n".join(dumps(pick(t, test_fields)) for t in g["tests"])
            groups.append('%s, "tests": [\n%s\n]}' % (head, tests))
        out.append(",\n".join(groups))
        out.append("]}" + ("," if n + 1 < len(WYCHEPROOF) else ""))
    out.append("}")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--shared", default=DEFAULT_SHARED)
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()

    if not os.path.isdir(args.shared):
        print("published vectors not found at %s" % args.shared)
        return 77 if args.check else 2
    text = extract(args.shared)
    json.loads(text)  # the written file must stay valid JSON
    if args.check:
        with open(args.out, encoding="utf-8") as f:
            have = f.read()
        if have != text:
            want_lines, have_lines = text.splitlines(), have.splitlines()
            for i, (w, h) in enumerate(zip(want_lines, have_lines)):
                if w != h:
                    print("line %d differs:\n  extracted: %s\n  committed: %s" % (i + 1, w[:200], h[:200]))
                    break
            else:
                print("line counts differ: extracted %d, committed %d" %
                      (len(want_lines), len(have_lines)))
            print("%s is not the extraction of %s; run %s" % (args.out, args.shared,
                                                                os.path.relpath(__file__, REPO)))
            return 1
        print("the extraction matches %s" % args.shared)
        return 0
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
