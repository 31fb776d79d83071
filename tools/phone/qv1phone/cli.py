"""Command-line interface: vector document tools and a phone a person can drive."""

import argparse
import json
import os
import sys

from . import peer, vectors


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


def default_state_path():
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "quorvel-phone", "state.json")


def _connect(args):
    return peer.PhoneConnection.connect(args.host, args.port, timeout=args.timeout)


def _load_state(args):
    try:
        return peer.PhoneState.load(args.state)
    except FileNotFoundError:
        raise SystemExit("no phone state in %s: run `pair` first" % args.state)


def cmd_pair(args):
    if os.path.exists(args.state):
        state = peer.PhoneState.load(args.state)
    else:
        state = peer.PhoneState(name=args.name, plat=args.plat)

    def code():
        if args.code is not None:
            return args.code
        if args.code_file is not None:
            return peer.read_code_file(args.code_file, timeout=args.timeout)
        return input("Pairing code shown on the computer: ")

    with _connect(args) as conn:
        try:
            conn.pair(state, code)
        except peer.HandshakeError as e:
            print("pairing failed: %s (host replied %s)" % (e, json.dumps(e.reply)),
                  file=sys.stderr)
            return 1
    state.save(args.state)
    host = state.host()
    print("paired with %s (host id %s); state saved in %s"
          % (host["name"], host["hid"], args.state))
    return 0


def _session(args, conn, state):
    try:
        conn.open_session(state, args.hid)
    except (peer.HandshakeError, KeyError) as e:
        print("session failed: %s" % e, file=sys.stderr)
        return False
    return True


def _send_and_drain(conn, messages):
    """Sends the messages sealed, then a ping; prints every reply up to its pong. The host
    handles lines in order, so the pong means everything before it was acted on."""
    for m in messages:
        conn.send(m)
    conn.send({"t": "ping"})
    while True:
        line = conn.recv_line()
        if line.startswith(b"{"):
            # A handshake message sent through the session (a greeting without "qv", for
            # one) ends the open phase; the host then answers in plain text.
            print(line.decode("utf-8", "replace"))
            print("the host answered in plain text: the session is no longer open",
                  file=sys.stderr)
            return False
        reply = json.loads(conn.open_line(line))
        if reply.get("t") == "pong":
            return True
        print(json.dumps(reply, ensure_ascii=False))


def cmd_session(args):
    state = _load_state(args)
    with _connect(args) as conn:
        if not _session(args, conn, state):
            return 1
        print("session open with %s" % state.host(args.hid)["name"])
        if not _send_and_drain(conn, []):
            return 1
        print("sealed ping answered with a sealed pong")
    return 0


def cmd_send(args):
    state = _load_state(args)
    try:
        messages = [json.loads(m) for m in args.messages]
    except ValueError as e:
        print("not JSON: %s" % e, file=sys.stderr)
        return 2
    with _connect(args) as conn:
        if not _session(args, conn, state):
            return 1
        return 0 if _send_and_drain(conn, messages) else 1


def cmd_type(args):
    state = _load_state(args)
    with _connect(args) as conn:
        if not _session(args, conn, state):
            return 1
        return 0 if _send_and_drain(conn, [{"t": "text", "s": args.text,
                                             "del": args.delete}]) else 1


def build_parser():
    p = argparse.ArgumentParser(prog="phone.py", description="QV1 phone peer")
    sub = p.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("generate", help="write the conformance-vector document")
    g.add_argument("-o", "--output", default="-", help="output file (default: stdout)")
    g.set_defaults(func=cmd_generate)
    v = sub.add_parser("verify", help="check a conformance-vector document")
    v.add_argument("file")
    v.set_defaults(func=cmd_verify)

    def net(sp):
        sp.add_argument("--host", default="127.0.0.1", help="host address (default 127.0.0.1)")
        sp.add_argument("--port", type=int, default=peer.DEFAULT_PORT,
                        help="host port (default %d)" % peer.DEFAULT_PORT)
        sp.add_argument("--state", default=default_state_path(),
                        help="phone state file (default %(default)s)")
        sp.add_argument("--hid", default=None,
                        help="host id to use (default: the last paired host)")
        sp.add_argument("--timeout", type=float, default=10.0, help="seconds per reply")

    pp = sub.add_parser("pair", help="pair with a host (code typed, given or read from a file)")
    net(pp)
    src = pp.add_mutually_exclusive_group()
    src.add_argument("--code", help="the pairing code shown by the host")
    src.add_argument("--code-file", help="read the code from the host's test-hook file")
    pp.add_argument("--name", default="Quorvel Test Phone", help="phone name (new state only)")
    pp.add_argument("--plat", default="python", help="phone platform (new state only)")
    pp.set_defaults(func=cmd_pair)

    sp = sub.add_parser("session", help="open a sealed session and ping")
    net(sp)
    sp.set_defaults(func=cmd_session)

    sd = sub.add_parser("send", help="open a session and send JSON messages sealed")
    net(sd)
    sd.add_argument("messages", nargs="+", help='e.g. \'{"t":"key","k":"enter"}\'')
    sd.set_defaults(func=cmd_send)

    ty = sub.add_parser("type", help="open a session and type a text")
    net(ty)
    ty.add_argument("text")
    ty.add_argument("--delete", type=int, default=0, help="backspaces before the text")
    ty.set_defaults(func=cmd_type)
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    return args.func(args)
