"""Small ready models and recipes shared by the search-space tests."""

import copy


def oxide_recipe(**changes):
    """Recipe from O, 4 picked sites, F (1) and N (1): 12 candidates."""
    recipe = {
        "from": "O",
        "oxidation": -2.0,
        "random_pickup": 4,
        "random_pickup_trial": 2,
        "modifications": [
            {"to": "F", "oxidation": -1.0, "count": 1},
            {"to": "N", "oxidation": -3.0, "count": 1},
        ],
    }
    recipe.update(changes)
    return recipe


def oxide_ready(recipes=None):
    """O, O, Ti cell expanded 2, 1, 1 with the oxide recipe."""
    return {
        "lattice": {"a": [2.0, 0.0, 0.0], "b": [0.0, 3.0, 0.0], "c": [0.0, 0.0, 4.0]},
        "atoms": [
            {"kind": "O", "oxidation": -2.0, "x": 0.0, "y": 0.0, "z": 0.0},
            {"kind": "O", "oxidation": -2.0, "x": 0.5, "y": 0.5, "z": 0.0},
            {"kind": "Ti", "oxidation": 4.0, "x": 0.5, "y": 0.0, "z": 0.5},
        ],
        "poscar_species_counts": [{"kind": "O", "count": 4}, {"kind": "Ti", "count": 2}],
        "supercell_expansion": [2, 1, 1],
        "rg_find_factor": 1,
        "chop_level": 8.0,
        "output_prefix": "run",
        "recipes": [oxide_recipe()] if recipes is None else recipes,
    }


def deep(value):
    return copy.deepcopy(value)
