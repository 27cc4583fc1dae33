"""/__control/...: how a test scripts the stand-in and reads what it received.
These requests are neither logged nor signed nor subject to faults."""

import json

from .agents import backup_task, daemon_api, dedup_restore, key_service, pod_controller
from .http import Reply, json_reply

PREFIX = "/__control/"


def handle(state, request):
    route = (request.method, request.path[len(PREFIX):].rstrip("/"))
    try:
        body = request.json()
    except ValueError as e:
        return json_reply(400, {"error": "body is not JSON: %s" % e})
    try:
        if route == ("GET", "health"):
            return json_reply(200, {"ok": True})
        if route == ("GET", "log"):
            return json_reply(200, state.log_since(int(request.param("since", "0")), request.param("path"),
                                                   request.param("bodies", "1") != "0"))
        if route == ("GET", "log/after"):
            return json_reply(200, state.log_after(int(request.param("seq", "0")), request.param("path"),
                                                   request.param("bodies", "1") != "0"))
        if route == ("GET", "log/totals"):
            return json_reply(200, state.log_totals())
        if route == ("DELETE", "log"):
            state.clear_log()
            return Reply(204)
        if route == ("POST", "script"):
            rules = body if isinstance(body, list) else [body]
            if not all(isinstance(r, dict) for r in rules):
                return json_reply(400, {"error": "a rule is a JSON object"})
            return json_reply(200, {"ids": [state.add_rule(r) for r in rules]})
        if route == ("GET", "script"):
            return json_reply(200, state.describe_rules())
        if route == ("POST", "script/release"):
            state.release_rule(str(body["id"]))
            return Reply(204)
        if route == ("DELETE", "script"):
            state.clear_rules()
            return Reply(204)
        if route == ("POST", "config"):
            if not isinstance(body, dict):
                return json_reply(400, {"error": "settings are a JSON object"})
            config = state.update_config(body)
            key_service.prepare(state)
            return json_reply(200, config)
        if route == ("GET", "config"):
            return json_reply(200, state.update_config({}))
        if route == ("POST", "keys"):
            state.add_public_key(body["public_key"])
            return Reply(204)
        if route == ("GET", "keys/account"):
            # Waits for the account's keys, which a benchmark makes before it starts its clock.
            return json_reply(200, {"real": key_service.real_keys(state) is not None})
        if route == ("DELETE", "keys"):
            state.clear_keys()
            return Reply(204)
        if route == ("GET", "backup_task"):
            return json_reply(200, backup_task.describe(state))
        if route == ("GET", "restore"):
            return json_reply(200, dedup_restore.describe(state))
        if route == ("DELETE", "restore"):
            dedup_restore.forget(state)
            return Reply(204)
        if route == ("GET", "pod_controller"):
            return json_reply(200, pod_controller.describe(state))
        if route == ("POST", "restore/chunks"):
            dedup_restore.store_chunks(state, body if isinstance(body, list) else [body])
            return Reply(204)
        if route == ("POST", "account"):
            if not isinstance(body, dict):
                return json_reply(400, {"error": "account members are a JSON object"})
            return json_reply(200, daemon_api.set_account(state, body))
        if route == ("GET", "account"):
            return json_reply(200, daemon_api.describe_account(state))
        if route == ("DELETE", "account"):
            daemon_api.forget_account(state)
            return Reply(204)
        if route == ("POST", "tokens/expire"):
            state.expire_tokens()
            return Reply(204)
    except (KeyError, TypeError, ValueError) as e:
        return json_reply(400, {"error": "%s: %s" % (type(e).__name__, e)})
    return json_reply(404, {"error": "no control call %s %s" % route, "body": json.dumps(body)})
