"""The test environment's pod controller, which takes a region's service pods down and brings them back:
POST "/obituary-util/redirect/test-only?region=<name>" stops the region, POST
"/obituary-util/redirect/resume?region=<name>" resumes a stopped one (409 when it was not stopped, 400 without
a region). Unsigned. `GET /__control/pod_controller` shows the stopped regions and every call in order."""

from ..http import json_reply


def memory(state):
    with state.lock:
        if not hasattr(state, "pod_controller"):
            state.pod_controller = {"stopped": set(), "calls": []}
        return state.pod_controller


def change(state, request, stop):
    region = request.param("region", "")
    if not region:
        return json_reply(400, {"error": "region missing"})
    with state.lock:
        mem = memory(state)
        mem["calls"].append({"call": "stop" if stop else "resume", "region": region})
        if stop:
            mem["stopped"].add(region)
        elif region in mem["stopped"]:
            mem["stopped"].discard(region)
        else:
            return json_reply(409, {"error": "region %s is not stopped" % region})
    return json_reply(200, {"region": region})


def stop(state, request, match):
    return change(state, request, True)


def resume(state, request, match):
    return change(state, request, False)


def describe(state):
    with state.lock:
        mem = memory(state)
        return {"stopped": sorted(mem["stopped"]), "calls": list(mem["calls"])}


ROUTES = [
    ("POST", r"^/obituary-util/redirect/test-only$", stop, False),
    ("POST", r"^/obituary-util/redirect/resume$", resume, False),
]
