"""PyRetryPolicy and PyTaskMetadata: construction, properties and their errors."""

import pytest

import velmor._velmor as v


def test_defaults():
    p = v.PyRetryPolicy()
    assert (p.max_retries, p.initial_delay_secs, p.backoff_multiplier) == (2, 1.0, 2.0)
    m = v.PyTaskMetadata()
    assert [m.display_name, m.description, m.timeout_secs, m.retries, m.tags] == [None] * 5


def test_constructor_by_position_and_keyword():
    p = v.PyRetryPolicy(5, backoff_multiplier=1.5)
    assert (p.max_retries, p.initial_delay_secs, p.backoff_multiplier) == (5, 1.0, 1.5)
    m = v.PyTaskMetadata("Fetch", "gets it", 30, None, tags=("a", "b"))
    assert (m.display_name, m.description, m.timeout_secs, m.tags) == (
        "Fetch",
        "gets it",
        30.0,
        ["a", "b"],
    )


def test_metadata_keeps_its_own_copies():
    policy = v.PyRetryPolicy()
    m = v.PyTaskMetadata(retries=policy, tags=["x"])
    policy.max_retries = 9
    assert m.retries.max_retries == 2

    read = m.retries
    read.max_retries = 7
    assert m.retries.max_retries == 2
    assert m.retries is not m.retries

    tags = m.tags
    tags.append("y")
    assert m.tags == ["x"]

    m.retries = v.PyRetryPolicy(4, 0.5, 3.0)
    r = m.retries
    assert (r.max_retries, r.initial_delay_secs, r.backoff_multiplier) == (4, 0.5, 3.0)


def test_values_are_stored_unchecked():
    m = v.PyTaskMetadata(timeout_secs=-5, tags=[])
    assert m.timeout_secs == -5.0
    assert m.tags == []
    p = v.PyRetryPolicy(max_retries=True, initial_delay_secs=3, backoff_multiplier=float("nan"))
    assert p.max_retries == 1 and p.initial_delay_secs == 3.0
    assert isinstance(p.initial_delay_secs, float)
    p.max_retries = 4_294_967_295
    assert p.max_retries == 4_294_967_295


def test_assigning_none_makes_optional_values_absent():
    m = v.PyTaskMetadata("n", "d", 1.0, v.PyRetryPolicy(), ["t"])
    for name in ["display_name", "description", "timeout_secs", "retries", "tags"]:
        setattr(m, name, None)
        assert getattr(m, name) is None


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "make,exc,text",
    [
        (lambda: v.PyRetryPolicy(None), TypeError, "argument 'max_retries': "),
        (lambda: v.PyRetryPolicy(1, None), TypeError, "argument 'initial_delay_secs': "),
        (lambda: v.PyRetryPolicy(1, 1.0, "2"), TypeError, "argument 'backoff_multiplier': "),
        (lambda: v.PyRetryPolicy(1.5), TypeError, "argument 'max_retries': "),
        (
            lambda: v.PyRetryPolicy(-1),
            OverflowError,
            "out of range integral type conversion attempted",
        ),
        (
            lambda: v.PyRetryPolicy(2**32),
            OverflowError,
            "out of range integral type conversion attempted",
        ),
        (lambda: v.PyRetryPolicy(2**70), OverflowError, None),
        (
            lambda: v.PyTaskMetadata(display_name=5),
            TypeError,
            "argument 'display_name': 'int' object is not an instance of 'str'",
        ),
        (
            lambda: v.PyTaskMetadata(description=b"x"),
            TypeError,
            "argument 'description': 'bytes' object is not an instance of 'str'",
        ),
        (lambda: v.PyTaskMetadata(timeout_secs="1"), TypeError, "argument 'timeout_secs': "),
        (
            lambda: v.PyTaskMetadata(retries=3),
            TypeError,
            "argument 'retries': 'int' object is not an instance of 'PyRetryPolicy'",
        ),
        (
            lambda: v.PyTaskMetadata(retries=v.PyTaskMetadata()),
            TypeError,
            "argument 'retries': 'PyTaskMetadata' object is not an instance of 'PyRetryPolicy'",
        ),
        (lambda: v.PyTaskMetadata(tags="ab"), TypeError, "argument 'tags': "),
        (
            lambda: v.PyTaskMetadata(tags=5),
            TypeError,
            "argument 'tags': 'int' object is not an instance of 'Sequence'",
        ),
        (
            lambda: v.PyTaskMetadata(tags=["a", 1]),
            TypeError,
            "argument 'tags': 'int' object is not an instance of 'str'",
        ),
        (lambda: v.PyTaskMetadata(display_name="\ud800"), UnicodeEncodeError, None),
        (lambda: v.PyTaskMetadata(tags=["\ud800"]), UnicodeEncodeError, None),
        (
            lambda: v.PyTaskMetadata(colour="red"),
            TypeError,
            "PyTaskMetadata.__new__() got an unexpected keyword argument 'colour'",
        ),
        (
            lambda: v.PyRetryPolicy(1, 2, 3, 4),
            TypeError,
            "PyRetryPolicy.__new__() takes from 0 to 3 positional arguments but 4 were given",
        ),
        (
            lambda: v.PyRetryPolicy(1, max_retries=1),
            TypeError,
            "PyRetryPolicy.__new__() got multiple values for argument 'max_retries'",
        ),
    ],
)
def test_constructor_errors(make, exc, text):
    with pytest.raises(exc) as info:
        make()
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value).startswith(text)


def test_str_given_as_tags_names_the_parameter():
    with pytest.raises(TypeError) as info:
        v.PyTaskMetadata(tags="ab")
    assert str(info.value) == "argument 'tags': a str is not accepted where a list is expected"


def test_float_conversion_accepts_float_likes():
    p = v.PyRetryPolicy(initial_delay_secs=Floaty())
    assert p.initial_delay_secs == 2.5


def test_argument_error_keeps_the_original_cause():
    class Bad:
        def __float__(self):
            raise TypeError("no float here") from KeyError("why")

    with pytest.raises(TypeError) as info:
        v.PyRetryPolicy(initial_delay_secs=Bad())
    assert str(info.value) == "argument 'initial_delay_secs': no float here"
    assert isinstance(info.value.__cause__, KeyError)


@pytest.mark.parametrize(
    "obj,name,bad,exc,text",
    [
        (v.PyRetryPolicy(), "max_retries", "3", TypeError, "argument 'max_retries': "),
        (v.PyRetryPolicy(), "max_retries", -1, OverflowError, "out of range"),
        (v.PyRetryPolicy(), "initial_delay_secs", None, TypeError, "argument 'initial_delay_secs'"),
        (v.PyRetryPolicy(), "backoff_multiplier", [], TypeError, "argument 'backoff_multiplier'"),
        (v.PyTaskMetadata(display_name="k"), "display_name", 1, TypeError, "argument 'display_"),
        (v.PyTaskMetadata(description="k"), "description", 1, TypeError, "argument 'description'"),
        (v.PyTaskMetadata(timeout_secs=1.0), "timeout_secs", "x", TypeError, "argument 'timeout_s"),
        (v.PyTaskMetadata(retries=v.PyRetryPolicy()), "retries", 1, TypeError, "argument 'retri"),
        (v.PyTaskMetadata(tags=["keep"]), "tags", "ab", TypeError, "argument 'tags'"),
    ],
)
def test_failed_assignment_keeps_the_old_value(obj, name, bad, exc, text):
    def snapshot():
        value = getattr(obj, name)
        return vars_of(value) if isinstance(value, v.PyRetryPolicy) else value

    before = snapshot()
    with pytest.raises(exc) as info:
        setattr(obj, name, bad)
    assert str(info.value).startswith(text)
    assert snapshot() == before


def vars_of(policy):
    return (policy.max_retries, policy.initial_delay_secs, policy.backoff_multiplier)


@pytest.mark.parametrize(
    "obj,name",
    [(v.PyRetryPolicy(), n) for n in ["max_retries", "initial_delay_secs", "backoff_multiplier"]]
    + [
        (v.PyTaskMetadata(), n)
        for n in ["display_name", "description", "timeout_secs", "retries", "tags"]
    ],
)
def test_properties_cannot_be_deleted(obj, name):
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(obj, name)


def test_objects_compare_by_identity_and_have_no_extra_attributes():
    a, b = v.PyRetryPolicy(), v.PyRetryPolicy()
    assert a != b and a == a
    with pytest.raises(AttributeError):
        a.colour = "red"
