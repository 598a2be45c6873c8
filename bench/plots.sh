#!/usr/bin/env bash
# Redraws the SVG charts in docs/ from the data files in docs/data/ (see bench/plots.py):
#   bench/plots.sh
# bench/run.sh calls it at the end of every run. Needs gnuplot (Debian: gnuplot-nox).
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
command -v gnuplot >/dev/null || { echo "plots: needs gnuplot (apt-get install gnuplot-nox)" >&2; exit 1; }
exec /usr/bin/python3 "$REPO/bench/plots.py" "$@"
