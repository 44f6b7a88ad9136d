#!/usr/bin/env python3
"""Command-line form of opcore/datiter.py: decodes an iteration state to JSON
or encodes a server response from JSON."""
import sys

sys.dont_write_bytecode = True  # never leave caches in the source tree

from opcore import datiter

if __name__ == "__main__":
    sys.exit(datiter.main(sys.argv[1:]))
