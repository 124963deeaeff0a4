"""The value codec, seen through in-process runs: how Python values become
JSON bytes on the way into the engine and come back out, and how a join task
receives its fork's branch results."""

import json

import pytest

import velmor._velmor as v

from support import chain


def fork(branches, join_id="join"):
    """A workflow of one fork; each branch is given as a list of task ids."""
    builder = v.PyFlowBuilder("codec-fork")
    builder.add_fork([[(task_id, None) for task_id in branch] for branch in branches], join_id)
    return builder.build()


def run(workflow, value, registry):
    return v.PyWorkflowEngine().run(workflow, value, registry)


@pytest.fixture
def loads_spy(monkeypatch):
    """Records every text the codec hands to json.loads."""
    seen = []
    real_loads = json.loads

    def spy(text, *args, **kwargs):
        seen.append(text)
        return real_loads(text, *args, **kwargs)

    monkeypatch.setattr(json, "loads", spy)
    return seen


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (7, 7),
        (1.5, 1.5),
        ("text", "text"),
        ("caf\u00e9 \U0001f600", "caf\u00e9 \U0001f600"),
        ((1, 2), [1, 2]),
        ({"a": [1, 2]}, {"a": [1, 2]}),
        ([], []),
        # A value that merely looks like branch results is never a dict.
        ([["a", "x"]], [["a", "x"]]),
        ([["k", "2"]], [["k", "2"]]),
        ([["a", [49]], ["b", [50]]], [["a", [49]], ["b", [50]]]),
    ],
)
def test_values_cross_as_json(value, expected):
    assert run(chain("echo"), value, {"echo": lambda x: x}) == expected


def test_task_output_shaped_like_branch_results_reaches_next_task_unchanged():
    received = []
    registry = {
        "first": lambda _: [["k", "2"]],
        "second": lambda x: received.append(x) or x,
    }
    assert run(chain("first", "second"), None, registry) == [["k", "2"]]
    assert received == [[["k", "2"]]]


def test_encoding_uses_json_defaults(loads_spy):
    run(chain("echo"), {"a": [1, 2], "s": "\u00e9"}, {"echo": lambda x: x})
    # The task's input, then the final output: ASCII with default separators.
    assert loads_spy == ['{"a": [1, 2], "s": "\\u00e9"}'] * 2


def test_unencodable_input_raises_json_error_and_runs_nothing():
    calls = []
    with pytest.raises(TypeError, match="not JSON serializable"):
        run(chain("t"), {1, 2}, {"t": calls.append})
    assert calls == []


def test_unencodable_task_result_fails_the_task():
    with pytest.raises(v.TaskError, match=r"^TypeError: Object of type set is not JSON"):
        run(chain("t"), None, {"t": lambda _: {1}})


def test_dumps_that_returns_no_str_is_refused(monkeypatch):
    monkeypatch.setattr(json, "dumps", lambda value: 42)
    with pytest.raises(TypeError) as info:
        run(chain("t"), None, {"t": lambda x: x})
    assert str(info.value) == "'int' object is not an instance of 'str'"


def test_dumps_text_that_is_not_utf8_encodable_passes_its_error(monkeypatch):
    monkeypatch.setattr(json, "dumps", lambda value: "\ud800")
    with pytest.raises(UnicodeEncodeError):
        run(chain("t"), None, {"t": lambda x: x})


def test_empty_bytes_decode_to_none(monkeypatch):
    # An empty encoded value is what a timed-out signal wait records.
    monkeypatch.setattr(json, "dumps", lambda value: "")
    received = []
    assert run(chain("t"), "ignored", {"t": received.append}) is None
    assert received == [None]


def test_undecodable_task_input_fails_the_task_before_its_call(monkeypatch):
    monkeypatch.setattr(json, "dumps", lambda value: "  ")
    calls = []
    with pytest.raises(v.TaskError) as info:
        run(chain("t"), None, {"t": calls.append})
    assert info.value.args[0].startswith("JSONDecodeError: Expecting value")
    assert calls == []


def test_undecodable_final_output_raises_the_json_error(monkeypatch):
    real_dumps = json.dumps
    monkeypatch.setattr(json, "dumps", lambda value: " " if value == "bad" else real_dumps(value))
    with pytest.raises(json.JSONDecodeError):
        run(chain("t"), None, {"t": lambda _: "bad"})


def test_codec_uses_the_json_module_of_the_moment(monkeypatch):
    class FakeJson:
        @staticmethod
        def dumps(value):
            return json.dumps(["wrapped", value])

        loads = staticmethod(json.loads)

    import sys

    monkeypatch.setitem(sys.modules, "json", FakeJson)
    # The run input and the task's output are each wrapped once.
    assert run(chain("t"), 1, {"t": lambda x: x}) == ["wrapped", ["wrapped", 1]]


class TestJoinInput:
    def test_join_receives_dict_in_branch_order(self):
        received = []
        registry = {
            "b": lambda x: "x",
            "a": lambda x: 1,
            "join": lambda x: received.append(x) or list(x.items()),
        }
        assert run(fork([["b"], ["a"]]), None, registry) == [["b", "x"], ["a", 1]]
        assert list(received[0]) == ["b", "a"]

    @pytest.mark.parametrize(
        "output",
        [
            None,
            [["k", "2"]],
            [["a", [49]]],
            {"nested": {"deep": [1, "\u00e9", "\t"]}},
            "caf\u00e9 \U0001f600 \"quoted\" \\ back",
            [],
            "",
        ],
    )
    def test_branch_outputs_arrive_decoded_once(self, output):
        received = []
        registry = {
            "a": lambda _: output,
            "join": lambda x: received.append(x),
        }
        run(fork([["a"]]), None, registry)
        assert received == [{"a": output}]

    def test_branch_ids_with_special_characters(self):
        ids = ["q\"uote", "back\\slash", "tab\tand\u0001", "caf\u00e9/\U0001f600"]
        registry = {i: (lambda i: lambda _: i)(i) for i in ids}
        registry["join"] = lambda x: x
        assert run(fork([[i] for i in ids]), None, registry) == {i: i for i in ids}

    def test_repeated_branch_id_keeps_first_place_and_last_value(self):
        outputs = iter([1, 2])
        registry = {
            "a": lambda _: next(outputs),
            "b": lambda _: "b",
            "join": lambda x: list(x.items()),
        }
        assert run(fork([["a"], ["b"], ["a"]]), None, registry) == [["a", 2], ["b", "b"]]
