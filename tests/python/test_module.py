import inspect

import _tavpy


def test_module_doc():
    assert _tavpy.__doc__ == "Python bindings for tav core"
