"""Helpers shared by the Python tests."""

import re
import time

import velmor._velmor as v


def chain(*steps, name="wf"):
    """A workflow from steps: a task id, or a tuple naming a builder method and its arguments."""
    builder = v.PyFlowBuilder(name)
    for step in steps:
        if isinstance(step, tuple):
            getattr(builder, step[0])(*step[1:])
        else:
            builder.then(step)
    return builder.build()


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def state_of(engine, instance_id):
    """The stored state's name, read without changing anything: unpause refuses
    every instance that is not paused and names its state."""
    try:
        engine.unpause(instance_id)
    except v.BackendError as e:
        found = re.search(r'current state: "(\w+)"', str(e))
        return found.group(1) if found else str(e)
    return "Paused"
