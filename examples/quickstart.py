"""An order workflow run durably on the in-memory store.

It shows a fork whose branches meet in a join, a durable delay, a wait for an
external signal, and a pause with its unpause and resume. Every step is
checkpointed: each `resume` carries the run on from the stored snapshot.

Run it with: python examples/quickstart.py
"""

import time

from velmor import _velmor as velmor


def build_workflow():
    flow = velmor.PyFlowBuilder("order")
    flow.then("validate")
    # Two branches run one after the other; the join gets {branch: output}.
    flow.add_fork(
        [
            [("reserve_stock", None)],
            [("price", None), ("apply_discount", None)],
        ],
        "combine",
    )
    flow.delay("cooling_off", 0.5)
    flow.wait_for_signal("approval", "approve", timeout_secs=60.0)
    flow.then("charge", velmor.PyTaskMetadata(retries=velmor.PyRetryPolicy(2, 0.1, 2.0)))
    flow.then("ship")
    return flow.build()


def tasks(engine, instance_id):
    def validate(order):
        print(f"  validate  {order}")
        return order

    def reserve_stock(order):
        return {"reserved": order["qty"]}

    def price(order):
        return order["qty"] * 12.5

    def apply_discount(total):
        return round(total * 0.9, 2)

    def combine(branches):
        print(f"  join      {branches}")
        return {"qty": branches["reserve_stock"]["reserved"], "total": branches["price"]}

    def charge(approval):
        # Asks for its own run to be paused: the request takes effect at the
        # next checkpoint, after this task's result is stored.
        engine.pause(instance_id, reason="fraud review", paused_by="risk-team")
        print(f"  charge    approved by {approval['by']}")
        return {"charged": True}

    def ship(receipt):
        return {"shipped": receipt["charged"]}

    return {
        "validate": validate,
        "reserve_stock": reserve_stock,
        "price": price,
        "apply_discount": apply_discount,
        "combine": combine,
        "charge": charge,
        "ship": ship,
    }


def main():
    engine = velmor.PyDurableEngine(velmor.PyInMemoryBackend())
    workflow = build_workflow()
    instance_id = "order-42"
    registry = tasks(engine, instance_id)

    print(f"run {workflow.workflow_id} ({workflow.definition_hash[:12]}...)")
    status = engine.run(workflow, instance_id, {"qty": 3}, registry)
    print(f"-> {status!r}")
    assert status.is_waiting()

    time.sleep(0.6)
    print("resume after the delay")
    status = engine.resume(workflow, instance_id, registry)
    print(f"-> {status!r}")
    assert status.is_awaiting_signal()

    print("send the approval signal and resume")
    engine.send_signal(instance_id, "approve", {"by": "alice"})
    status = engine.resume(workflow, instance_id, registry)
    print(f"-> {status!r}")
    assert status.is_paused()

    print("resume while paused")
    status = engine.resume(workflow, instance_id, registry)
    print(f"-> {status!r}")

    print("unpause and resume")
    engine.unpause(instance_id)
    status = engine.resume(workflow, instance_id, registry)
    print(f"-> {status!r} output={status.output}")
    assert status.is_completed() and status.output == {"shipped": True}


if __name__ == "__main__":
    main()
