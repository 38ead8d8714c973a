"""Dict builders shared by the benchmark drivers; imports no _tavpy, so a
driver that chooses which build to load can use them too."""


def recipe(source, charge, pickup, mods):
    return {
        "from": source,
        "oxidation": charge,
        "random_pickup": pickup,
        "random_pickup_trial": 0,
        "modifications": [{"to": k, "oxidation": q, "count": n} for k, q, n in mods],
    }
