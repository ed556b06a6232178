"""Fixtures `slapd` and `fakedir` for the peers' own tests (a fresh peer per test)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peers import fakedir, slapd  # noqa: E402,F401
