#!/usr/bin/python3
"""Command line of the QV1 phone peer; run `phone.py --help`."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qv1phone.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
