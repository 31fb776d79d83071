"""Command-line interface: vector document tools and a phone a person can drive."""

import argparse
import json
import sys

from . import vectors


def cmd_generate(args):
    text = vectors.dumps(vectors.generate())
    if args.output == "-":
        sys.stdout.write(text)
    else:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


def cmd_verify(args):
    with open(args.file, encoding="utf-8") as f:
        try:
            doc = json.load(f)
        except ValueError as e:
            print("%s: not JSON: %s" % (args.file, e), file=sys.stderr)
            return 1
    problems = vectors.verify(doc)
    for p in problems:
        print(p)
    print("%s: %s" % (args.file, "OK" if not problems else "%d problem(s)" % len(problems)))
    return 0 if not problems else 1


def build_parser():
    p = argparse.ArgumentParser(prog="phone.py", description="QV1 phone peer")
    sub = p.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("generate", help="write the conformance-vector document")
    g.add_argument("-o", "--output", default="-", help="output file (default: stdout)")
    g.set_defaults(func=cmd_generate)
    v = sub.add_parser("verify", help="check a conformance-vector document")
    v.add_argument("file")
    v.set_defaults(func=cmd_verify)
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    return args.func(args)
