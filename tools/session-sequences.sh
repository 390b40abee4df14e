#!/usr/bin/env bash
# Runs many random session sequences on velna's local database and on
# SQLAlchemy 1.4 side by side (tests/python/session_oracle.py) and prints how
# many differ, grouped by the kind of the first differing step.
#
#   tools/session-sequences.sh [--count N] [--first SEED] [--examples]
#   tools/session-sequences.sh --seed SEED [--seed SEED ...]
#   tools/session-sequences.sh --parts error,labels,file,values --without expire,refresh ...
#
# --count sets how many (5000 by default), --first the first seed; --seed
# runs one sequence and shows its steps and where it differs; --examples
# shows the shortest differing sequence of each kind; --parts compares only
# the named parts of what is read after each step, --without leaves steps of
# the named kinds out. Uses the build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHONPATH="$PWD/build/python:$PWD/tests/python" exec /usr/bin/python3 -W ignore::DeprecationWarning \
  tests/python/session_oracle.py "$@"
