"""Mutated reader files through the module: a dict or a documented Python error, nothing else."""

import random
from pathlib import Path

import pytest

import _tavpy

FUZZ_DIR = Path(__file__).resolve().parents[2] / "bench" / "fuzz"
MUTANTS_PER_READER = 400

CONVERSION_TEXTS = {"invalid stoi argument", "invalid stold argument"}
RANGE_TEXTS = {"stoi argument out of range", "stold argument out of range"}

# (function name, seed corpus, call)
READERS = [
    ("parse_guider_text_file", "guider", _tavpy.parse_guider_text_file),
    ("parse_wyc_file", "wyc", _tavpy.parse_wyc_file),
    (
        "parse_wyc_file_to_symmetry_model",
        "wyc",
        lambda path: _tavpy.parse_wyc_file_to_symmetry_model(path, 225),
    ),
    ("parse_add_sites_monte_carlo_spec", "monte_carlo_spec", _tavpy.parse_add_sites_monte_carlo_spec),
]

WORDS = [
    b"1e999", b"-1e999", b"-2147483649", b"2147483648", b"99999999999999999999",
    b"nan", b"inf", b"0x", b"", b"\x00", b"\xff\xfe", b"\xc3", b"\r\n", b"\n",
]


def seeds(reader):
    paths = sorted(p for p in (FUZZ_DIR / "corpus" / reader).iterdir() if p.is_file())
    return [p.read_bytes() for p in paths]


def mutate(rng, text, others):
    """One to three edits; invalid UTF-8 is among the bytes put in."""
    for _ in range(rng.randint(1, 3)):
        at = rng.randrange(len(text) + 1)
        kind = rng.randrange(5)
        if kind == 0 and text:
            i = rng.randrange(len(text))
            text = text[:i] + bytes([text[i] ^ (1 << rng.randrange(8))]) + text[i + 1 :]
        elif kind == 1:
            text = text[:at] + rng.choice(WORDS) + text[at:]
        elif kind == 2:
            text = text[:at] + text[at + rng.randint(1, 8) :]
        elif kind == 3:
            tokens = text.split(b" ")
            i = rng.randrange(len(tokens))
            tokens[i] = rng.choice(WORDS)
            text = b" ".join(tokens)
        else:
            other = rng.choice(others)
            text = text[:at] + other[rng.randrange(len(other) + 1) :]
    return text


@pytest.mark.parametrize("index", range(len(READERS)), ids=[r[0] for r in READERS])
def test_mutants_give_a_dict_or_a_documented_error(tmp_path, index):
    _, reader, call = READERS[index]
    corpus = seeds(reader)
    assert corpus, f"no seed files under {FUZZ_DIR}"
    rng = random.Random(20240 + index)
    path = tmp_path / "mutant.txt"
    outcomes = {"dict": 0, "error": 0}
    for n in range(MUTANTS_PER_READER):
        mutant = mutate(rng, corpus[n % len(corpus)], corpus)
        path.write_bytes(mutant)
        try:
            result = call(str(path))
        except UnicodeDecodeError:
            outcomes["error"] += 1
        except ValueError as e:
            assert str(e) in CONVERSION_TEXTS, (mutant, e)
            outcomes["error"] += 1
        except IndexError as e:
            assert str(e) in RANGE_TEXTS, (mutant, e)
            outcomes["error"] += 1
        except RuntimeError as e:
            assert str(e), mutant
            outcomes["error"] += 1
        else:
            assert isinstance(result, dict), mutant
            outcomes["dict"] += 1
    assert outcomes["dict"] > 0 and outcomes["error"] > 0, outcomes
