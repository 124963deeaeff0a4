import velmor._velmor as v


def test_module_identity():
    assert v.__name__ == "velmor._velmor" or v.__name__ == "_velmor"
    assert v.__doc__ == "Python module for Velmor workflow library."
