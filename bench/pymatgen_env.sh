# Sourced by the benchmarks that compare against pymatgen, from the tree's
# root after .venv exists: makes bench/.venv with pymatgen, which never enters
# the test environment.
if [ ! -x bench/.venv/bin/python ]; then
    .venv/bin/python -m venv bench/.venv
fi
bench/.venv/bin/python -c 'import pymatgen.analysis.ewald, pymatgen.analysis.structure_matcher
import pymatgen.transformations.standard_transformations' 2>/dev/null ||
    bench/.venv/bin/python -m pip install -q --disable-pip-version-check pymatgen
