"""Ewald energy of a rock-salt cell and the Madelung constant it implies."""
import _tavpy

A = 5.64  # lattice constant of NaCl in Angstrom
COULOMB = 14.39964547058623  # eV * Angstrom per squared elementary charge

ready = {
    "lattice": {"a": [A, 0, 0], "b": [0, A, 0], "c": [0, 0, A]},
    "atoms": [
        {"kind": kind, "oxidation": q, "x": x, "y": y, "z": z}
        for kind, q, offsets in (
            ("Na", 1.0, (0.0, 0.0, 0.0)),
            ("Cl", -1.0, (0.5, 0.0, 0.0)),
        )
        for (dx, dy, dz) in ((0, 0, 0), (0, 0.5, 0.5), (0.5, 0, 0.5), (0.5, 0.5, 0))
        for (x, y, z) in [((offsets[0] + dx) % 1, (offsets[1] + dy) % 1, (offsets[2] + dz) % 1)]
    ],
    "supercell_expansion": [1, 1, 1],
    "rg_find_factor": 3,
    "output_prefix": "NaCl",
    "recipes": [],
}

result = _tavpy.probe_site_update_delta(ready, [], [], rg_find_factor=3)
total = result["before_total"]
pairs = len(ready["atoms"]) // 2
madelung = -total / pairs * (A / 2) / COULOMB
print(f"NaCl conventional cell: total_e= {total:.10f} eV ({total / len(ready['atoms']):.10f} eV/atom)")
print(f"Madelung constant: {madelung:.6f} (reference 1.747565)")
