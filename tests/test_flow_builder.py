"""PyFlowBuilder: recording steps, its argument errors, and build() with the definition hash."""

import hashlib
import re
import tracemalloc

import pytest

import velmor._velmor as v

FLT_MAX = 3.4028234663852886e38
TWO_POW_64 = 2.0**64


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def meta(**kwargs):
    return v.PyTaskMetadata(**kwargs)


def policy(*args):
    return v.PyRetryPolicy(*args)


def built(*steps, name="wf"):
    b = v.PyFlowBuilder(name)
    for method, args, kwargs in steps:
        getattr(b, method)(*args, **kwargs)
    return b.build()


def step(method, *args, **kwargs):
    return (method, args, kwargs)


# (steps, canonical text of the built tree)
CANONICAL = [
    ([step("then", "a")], "T:a;"),
    (
        [
            step("then", "a"),
            step("add_fork", [[("b", None), ("c", None)], [("d", None)]], "j"),
            step("delay", "w", 1.5),
            step("then", "z"),
        ],
        "T:a;F:b||d[T:b;T:c;,T:d;,]J:T:j;D:w:1500;T:z;",
    ),
    (
        [
            step("then", "fetch", meta(timeout_secs=30, retries=policy(3, 1.5, 2.0))),
            step("then", "store"),
        ],
        "T:fetch:t:30000:r:3:1500:2;T:store;",
    ),
    (
        [
            step("delay", "cooldown", 60),
            step("wait_for_signal", "approval", "approved", timeout_secs=3600),
            step("then", "finish"),
        ],
        "D:cooldown:60000;S:approval:approved:t:3600000;T:finish;",
    ),
    ([step("wait_for_signal", "s", "go", None)], "S:s:go;"),
    ([step("then", "r", metadata=meta(retries=policy(0, 0.25, 0.1)))], "T:r:r:0:250:0.1;"),
    ([step("then", "t", meta(timeout_secs=1.0005))], "T:t:t:1000;"),
    ([step("then", "t", meta(timeout_secs=0.0004))], "T:t:t:0;"),
    ([step("delay", "d", 1.0004)], "D:d:1000;"),
    ([step("delay", "d", -0.0)], "D:d:0;"),
    ([step("delay", "d", 0)], "D:d:0;"),
    # A fork as the last step: its join has no successor.
    (
        [
            step(
                "add_fork",
                branches=[
                    [("x", meta(timeout_secs=2.5, retries=policy(3, 1.0, 2.0)))],
                    [("x", None)],
                ],
                join_id="j",
                join_metadata=meta(timeout_secs=2),
            )
        ],
        "F:x||x[T:x:t:2500:r:3:1000:2;,T:x;,]J:T:j:t:2000;",
    ),
    # Ids are written as they are; none is checked.
    ([step("then", ""), step("then", "a:b;c,[d]"), step("then", "")], "T:;T:a:b;c,[d];T:;"),
]


@pytest.mark.parametrize("steps,text", CANONICAL)
def test_definition_hash_is_sha256_of_canonical_text(steps, text):
    wf = built(*steps)
    assert wf.definition_hash == sha(text)
    assert re.fullmatch("[0-9a-f]{64}", wf.definition_hash)


def test_workflow_object():
    b = v.PyFlowBuilder("orders")
    b.then("a")
    first, second = b.build(), b.build()
    assert first is not second
    assert first.workflow_id == "orders"
    assert first.definition_hash == second.definition_hash
    b.then("b")
    assert b.build().definition_hash == sha("T:a;T:b;")
    assert first.definition_hash == sha("T:a;")
    with pytest.raises(AttributeError):
        first.workflow_id = "other"
    with pytest.raises(AttributeError):
        first.definition_hash = "0" * 64


def test_hash_ignores_name_and_descriptive_metadata():
    plain = built(step("then", "a"), name="one")
    described = built(
        step("then", "a", meta(display_name="A", description="does a", tags=["x"])), name="two"
    )
    assert plain.definition_hash == described.definition_hash
    assert plain.workflow_id != described.workflow_id
    timed = built(step("then", "a", meta(timeout_secs=1)))
    assert timed.definition_hash != plain.definition_hash


def test_metadata_is_copied_when_recorded():
    m = meta(timeout_secs=1)
    b = v.PyFlowBuilder("wf")
    b.then("a", m)
    m.timeout_secs = 5
    b.then("b", m)
    assert b.build().definition_hash == sha("T:a:t:1000;T:b:t:5000;")


def test_build_without_steps():
    with pytest.raises(ValueError, match="^Workflow must have at least one task$"):
        v.PyFlowBuilder("empty").build()


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


# (call on a fresh builder, exception type, exact text or None for "any text")
ERRORS = [
    (
        lambda b: b.then(1),
        TypeError,
        "argument 'task_id': 'int' object is not an instance of 'str'",
    ),
    (
        lambda b: b.then("a", 5),
        TypeError,
        "argument 'metadata': 'int' object is not an instance of 'PyTaskMetadata'",
    ),
    (
        lambda b: b.then("a", metadata=v.PyRetryPolicy()),
        TypeError,
        "argument 'metadata': 'PyRetryPolicy' object is not an instance of 'PyTaskMetadata'",
    ),
    (lambda b: b.delay("d", "5"), TypeError, "argument 'seconds': must be real number, not str"),
    (
        lambda b: b.delay("d", None),
        TypeError,
        "argument 'seconds': must be real number, not NoneType",
    ),
    (
        lambda b: b.delay(None, 1),
        TypeError,
        "argument 'delay_id': 'None' is not an instance of 'str'",
    ),
    *[
        (
            lambda b, s=s: b.delay("d", s),
            ValueError,
            "delay duration must be a finite non-negative number",
        )
        for s in [-1e-300, -1, float("nan"), float("inf"), float("-inf")]
    ],
    *[
        (lambda b, s=s: b.delay("d", s), ValueError, "delay duration must be below 2^64 seconds")
        for s in [TWO_POW_64, 1e300, 2**64]
    ],
    (
        lambda b: b.wait_for_signal("s", "go", -5),
        ValueError,
        "timeout must be a finite non-negative number",
    ),
    (
        lambda b: b.wait_for_signal("s", "go", timeout_secs=float("nan")),
        ValueError,
        "timeout must be a finite non-negative number",
    ),
    (
        lambda b: b.wait_for_signal("s", "go", timeout_secs=TWO_POW_64),
        ValueError,
        "timeout must be below 2^64 seconds",
    ),
    (
        lambda b: b.wait_for_signal("s", 3),
        TypeError,
        "argument 'signal_name': 'int' object is not an instance of 'str'",
    ),
    (
        lambda b: b.wait_for_signal("s", "go", "1"),
        TypeError,
        "argument 'timeout_secs': must be real number, not str",
    ),
    (lambda b: b.add_fork([], "j"), ValueError, "Fork must have at least one branch"),
    (lambda b: b.add_fork((), "j"), ValueError, "Fork must have at least one branch"),
    (
        lambda b: b.add_fork([[("a", None)], []], "j"),
        ValueError,
        "Branch 1 must have at least one task",
    ),
    (lambda b: b.add_fork([[]], "j"), ValueError, "Branch 0 must have at least one task"),
    (
        lambda b: b.add_fork("ab", "j"),
        TypeError,
        "argument 'branches': a str is not accepted where a list is expected",
    ),
    (
        lambda b: b.add_fork(["ab"], "j"),
        TypeError,
        "argument 'branches': a str is not accepted where a list is expected",
    ),
    (
        lambda b: b.add_fork(5, "j"),
        TypeError,
        "argument 'branches': 'int' object is not an instance of 'Sequence'",
    ),
    (
        lambda b: b.add_fork({"a": None}, "j"),
        TypeError,
        "argument 'branches': 'dict' object is not an instance of 'Sequence'",
    ),
    (
        lambda b: b.add_fork([[["a", None]]], "j"),
        TypeError,
        "argument 'branches': 'list' object is not an instance of 'tuple'",
    ),
    (
        lambda b: b.add_fork([[("a",)]], "j"),
        ValueError,
        "expected tuple of length 2, but got tuple of length 1",
    ),
    (
        lambda b: b.add_fork([[("a", None, 1)]], "j"),
        ValueError,
        "expected tuple of length 2, but got tuple of length 3",
    ),
    (
        lambda b: b.add_fork([[("a", 5)]], "j"),
        TypeError,
        "argument 'branches': 'int' object is not an instance of 'PyTaskMetadata'",
    ),
    (
        lambda b: b.add_fork([[(5, None)]], "j"),
        TypeError,
        "argument 'branches': 'int' object is not an instance of 'str'",
    ),
    # Every argument is converted before the shape is checked.
    (
        lambda b: b.add_fork([[]], 7),
        TypeError,
        "argument 'join_id': 'int' object is not an instance of 'str'",
    ),
    (
        lambda b: b.add_fork([[]], "j", 7),
        TypeError,
        "argument 'join_metadata': 'int' object is not an instance of 'PyTaskMetadata'",
    ),
    # The shape is checked before any metadata is converted.
    (
        lambda b: b.add_fork([[("a", meta(timeout_secs=-1))], []], "j"),
        ValueError,
        "Branch 1 must have at least one task",
    ),
    # Call errors.
    (
        lambda b: b.then(),
        TypeError,
        "PyFlowBuilder.then() missing 1 required positional argument: 'task_id'",
    ),
    (
        lambda b: b.wait_for_signal(),
        TypeError,
        "PyFlowBuilder.wait_for_signal() missing 2 required positional arguments: "
        "'signal_id' and 'signal_name'",
    ),
    (
        lambda b: b.then("a", None, 3),
        TypeError,
        "PyFlowBuilder.then() takes from 1 to 2 positional arguments but 3 were given",
    ),
    (
        lambda b: b.delay("d", 1, 2),
        TypeError,
        "PyFlowBuilder.delay() takes 2 positional arguments but 3 were given",
    ),
    (
        lambda b: b.then("a", task_id="b"),
        TypeError,
        "PyFlowBuilder.then() got multiple values for argument 'task_id'",
    ),
    (
        lambda b: b.then("a", meta=None),
        TypeError,
        "PyFlowBuilder.then() got an unexpected keyword argument 'meta'",
    ),
    (lambda b: b.build(1), TypeError, None),
]


@pytest.mark.parametrize("call,exc,text", ERRORS)
def test_argument_errors_leave_the_builder_unchanged(call, exc, text):
    b = v.PyFlowBuilder("wf")
    b.then("first")
    with pytest.raises(exc) as info:
        call(b)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    assert b.build().definition_hash == sha("T:first;")


def test_constructor_errors():
    with pytest.raises(TypeError, match=r"^argument 'name': 'int' object is not an instance"):
        v.PyFlowBuilder(5)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'name'"):
        v.PyFlowBuilder()


def test_arguments_by_keyword_and_float_likes():
    b = v.PyFlowBuilder(name="wf")
    b.then(task_id="a", metadata=None)
    b.delay(seconds=Floaty(2.0), delay_id="d")
    b.wait_for_signal(timeout_secs=True, signal_name="go", signal_id="s")
    b.add_fork(join_metadata=None, join_id="j", branches=[[("b", None)]])
    assert b.build().definition_hash == sha("T:a;D:d:2000;S:s:go:t:1000;F:b[T:b;,]J:T:j;")


# Metadata refused when it is converted, at then() or add_fork().
BAD_METADATA = [
    (meta(timeout_secs=-5), "timeout_secs must be"),
    (meta(timeout_secs=float("nan")), "timeout_secs must be"),
    (meta(timeout_secs=TWO_POW_64), "timeout_secs must be"),
    (meta(retries=policy(1, -1.0, 2.0)), "initial_delay_secs must be"),
    (meta(retries=policy(1, float("inf"), 2.0)), "initial_delay_secs must be"),
    # A multiplier that is not finite in single precision could not be stored
    # in a snapshot and read back.
    *[
        (meta(retries=policy(1, 1.0, m)), "backoff_multiplier must be finite")
        for m in [float("nan"), float("inf"), float("-inf"), 1e40, -1e40, FLT_MAX + 2.0**103]
    ],
]


@pytest.mark.parametrize("metadata,text", BAD_METADATA)
def test_metadata_refused_at_recording(metadata, text):
    b = v.PyFlowBuilder("wf")
    b.then("first")
    for call in [
        lambda: b.then("a", metadata),
        lambda: b.add_fork([[("a", metadata)]], "j"),
        lambda: b.add_fork([[("a", None)]], "j", metadata),
    ]:
        with pytest.raises(ValueError, match=re.escape(text)):
            call()
    assert b.build().definition_hash == sha("T:first;")


@pytest.mark.parametrize(
    "multiplier,text",
    [
        (FLT_MAX, "340282350000000000000000000000000000000"),
        # Just below the point where narrowing rounds to infinity.
        (FLT_MAX + 2.0**103 - 2.0**75, "340282350000000000000000000000000000000"),
        (-2.0, "-2"),
        (1e-7, "0.0000001"),
    ],
)
def test_largest_finite_multipliers_are_kept(multiplier, text):
    wf = built(step("then", "a", meta(retries=policy(1, 1.0, multiplier))))
    assert wf.definition_hash == sha(f"T:a:r:1:1000:{text};")


def test_longest_durations_still_build():
    below = 18446744073709549568.0  # the largest float below 2^64
    wf = built(step("delay", "d", below), step("wait_for_signal", "s", "go", below))
    # Milliseconds wrap in 64-bit arithmetic in the plain form.
    ms = (18446744073709549568 * 1000) % 2**64
    assert wf.definition_hash == sha(f"D:d:{ms};S:s:go:t:{ms};")


def test_reentrant_calls_during_conversion_are_refused():
    b = v.PyFlowBuilder("wf")
    b.then("a")

    class Reenter:
        def __init__(self, action):
            self.action = action

        def __float__(self):
            self.action()
            return 1.0

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.delay("d", Reenter(lambda: b.then("x")))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.delay("d", Reenter(lambda: b.build()))

    class SneakyBranches(list):
        def __len__(self):
            b.then("sneaky")  # refused; the error of __len__ is dropped
            return super().__len__()

    b.add_fork(SneakyBranches([[("b", None)]]), "j")
    assert b.build().definition_hash == sha("T:a;F:b[T:b;,]J:T:j;")


def test_errors_while_iterating_branches_propagate():
    class Broken:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise KeyError("inside")

    with pytest.raises(KeyError):
        v.PyFlowBuilder("wf").add_fork(Broken(), "j")


def test_no_python_objects_leak():
    def exercise():
        b = v.PyFlowBuilder("wf")
        b.then("a", meta(timeout_secs=1, retries=policy(), tags=["t"]))
        b.add_fork([[("b", meta()), ("c", None)], [("d", None)]], "j", meta())
        b.delay("d", 1)
        b.wait_for_signal("s", "go", 2)
        wf = b.build()
        _ = (wf.workflow_id, wf.definition_hash)
        for call, exc, _ in ERRORS:
            try:
                call(b)
            except exc:
                pass
        m = meta(retries=policy(), tags=["x"])
        _ = (m.retries, m.tags, m.display_name)

    for _ in range(50):
        exercise()
    tracemalloc.start()
    try:
        exercise()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            exercise()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024, grown
