import inspect
import shutil
import subprocess

import pytest

import _tavpy

INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"

# The 25 functions in registration order, each with the signature line its
# doc begins with.
SIGNATURES = [
    ("guide", "(arg0: dict) -> dict"),
    ("solve", "(arg0: dict) -> dict"),
    ("run", "(arg0: dict) -> dict"),
    ("parse_guider_text_file", "(arg0: str) -> dict"),
    ("parse_add_sites_monte_carlo_spec", "(arg0: str) -> dict"),
    ("run_add_sites_monte_carlo", "(structure: dict, spec: dict, options: dict = {}) -> dict"),
    ("parse_guider_text_to_guide_input", "(guider_path: str, base_dir: str = '') -> dict"),
    ("parse_guider_text_to_run_input", "(guider_path: str, base_dir: str = '') -> dict"),
    ("compute_supercell_expansion",
     f"(lattice: dict, n_atom_config: {INT}, n_target_sites: {INT}) -> dict"),
    ("compute_recipe_allocation",
     f"(primitive_cellions: list, target_counts: list, supercell_exp: {INT}, "
     f"strict_no_added_sites: bool, recipes: list, charges: dict) -> dict"),
    ("write_ready_file_text", "(ready: dict, options: dict = {}) -> str"),
    ("write_poscar_text", "(ready: dict) -> str"),
    ("decode_candidate_assignment", f"(recipe: dict, index: {INT}) -> dict"),
    ("decode_candidate_assignment_ld", f"(recipe: dict, index: {FLOAT}) -> dict"),
    ("parse_wyc_file", "(path: str) -> dict"),
    ("compute_add_ions",
     f"(lattice: dict, existing_fractional: list, wyc_operations: list, n_to_add: {INT}, "
     f"options: dict = {{}}) -> dict"),
    ("parse_wyc_file_to_symmetry_model", f"(path: str, space_group: {INT}) -> dict"),
    ("combine_local_reductions", "(inputs: list) -> dict"),
    ("extract_local_reduction_scalars", "(summary: dict) -> dict"),
    ("combine_local_reduction_scalars", "(inputs: list) -> dict"),
    ("probe_swap_real_delta",
     f"(ready: dict, site_a: {INT}, site_b: {INT}, rg_find_factor: {INT} = 1, "
     f"chop_level: {FLOAT} = 8.0) -> dict"),
    ("probe_site_update_delta",
     f"(ready: dict, changed_indices: collections.abc.Sequence[{INT}], "
     f"new_oxidations: collections.abc.Sequence[{FLOAT}], "
     f"new_kinds: collections.abc.Sequence[str] = [], rg_find_factor: {INT} = 1, "
     f"chop_level: {FLOAT} = 8.0) -> dict"),
    ("analyze_search_space", "(ready: dict) -> dict"),
    ("compute_generalized_swap_loop", "(ready: dict, options: dict = {}) -> dict"),
    ("compute_swap_loop", "(ready: dict, options: dict = {}) -> dict"),
]

STANDARD_ATTRIBUTES = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_module_doc():
    assert _tavpy.__doc__ == "Python bindings for tav core"


def test_module_holds_exactly_the_functions_in_registration_order():
    names = [name for name, _ in SIGNATURES]
    assert len(names) == len(set(names)) == 25
    registered = [key for key in vars(_tavpy) if key not in STANDARD_ATTRIBUTES]
    assert registered == names
    assert set(dir(_tavpy)) == STANDARD_ATTRIBUTES | set(names)
    for name in names:
        assert inspect.isbuiltin(getattr(_tavpy, name)), name


def test_each_doc_begins_with_its_signature_line():
    for name, signature in SIGNATURES:
        doc = getattr(_tavpy, name).__doc__
        assert doc.splitlines()[0] == name + signature, name


def test_the_init_function_is_the_only_exported_symbol():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", _tavpy.__file__], capture_output=True, text=True,
                             check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit__tavpy"]
