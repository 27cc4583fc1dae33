#!/usr/bin/env python3
"""Writes the daemon's databases as an older release left them, independently of the daemon.

usage: make_release.py RELEASE FOLDER [RELEASE FOLDER ...]  (RELEASE 1..14)
Writes FOLDER/system-db.sqlite at RELEASE and FOLDER/log-db.sqlite at log release 1, both 0600.
The layout of each release is spelled out below, release by release.
"""
import json
import os
import sqlite3
import sys

POLICY_BASE = [
    ("id", "INTEGER PRIMARY KEY ON CONFLICT REPLACE"), ("name", "VARCHAR NOT NULL"),
    ("platform_type", "INTEGER NOT NULL"), ("backup_type", "INTEGER NOT NULL"), ("source_type", "INTEGER NOT NULL"),
    ("custom_volume", "VARCHAR NOT NULL"), ("schedule_content", "VARCHAR NOT NULL"),
    ("retention_policy", "VARCHAR NOT NULL"),
]
POLICY_TAIL = [
    ("enable_app_aware_bkp", "INTEGER NOT NULL"), ("enable_backup_external", "INTEGER NOT NULL"),
    ("last_backup_success_time", "INTEGER NOT NULL"), ("timezone", "INTEGER NOT NULL"),
    ("schedule_setting_type", "INTEGER NOT NULL"),
]
# Columns appended by later releases, with the defaults they were added with, keyed by first release.
POLICY_APPENDED = [
    (8, [("bandwidth", "VARCHAR NOT NULL DEFAULT ''")]),
    (10, [("enable_windows_working_state", "INTEGER NOT NULL default 0"),
          ("enable_shutdown_after_complete", "INTEGER NOT NULL default 0"),
          ("enable_wake_up", "INTEGER NOT NULL default 0")]),
    (12, [("pre_script_error", "INTEGER NOT NULL DEFAULT 0"), ("pre_script_enabled", "INTEGER NOT NULL DEFAULT 0"),
          ("pre_script_extension", "VARCHAR NOT NULL DEFAULT ''"), ("post_script_error", "INTEGER NOT NULL DEFAULT 0"),
          ("post_script_enabled", "INTEGER NOT NULL DEFAULT 0"), ("post_script_extension", "VARCHAR NOT NULL DEFAULT ''"),
          ("script_exec_mode", "INTEGER NOT NULL DEFAULT 0")]),
]
POLICY_NAME = "Mac's 100% plan"
EVENT_COLUMNS = ["id", "running_task_id", "policy", "main_account_id", "result_id", "running_task_status",
                 "event_type", "next_retry_time", "snapshot_id", "version_id", "trigger_type", "trigger_event"]
DEVICE_BASE = ["mac_address", "bios_uuid", "disk_uuid", "device_name", "ip_address", "agent_version"]
MAX_U64 = 18446744073709551615
IMAGE_MAP = json.dumps({"disk0": {"offset": MAX_U64, "volume_progress_infos": {"v1": 100}},
                        "disk1": {"offset": 0, "volume_progress_infos": {"v2": 20}}}, separators=(",", ":"))
SNAPSHOT_CONTENT = json.dumps({"name": "it's 50%", "device_spec": {"images": [
    {"uuid": "a", "previous_reference_count": 1, "current_reference_count": 3}, {"uuid": "b"}]}},
    separators=(",", ":"))
ZERO_PROGRESS = '{"checkpoint":0,"current":0,"display":0,"resume":0}'


def policy_columns(release):
    cols = list(POLICY_BASE)
    if release < 6:
        cols += POLICY_TAIL + [("legacy_archive_mode", "INTEGER NOT NULL DEFAULT 0")]
        if release >= 2:
            cols.append(("include_boot_partition", "INTEGER NOT NULL default 1"))
    else:
        cols += [("include_boot_partition", "INTEGER NOT NULL")] + POLICY_TAIL
    for first, appended in POLICY_APPENDED:
        if release >= first:
            cols += appended
    return cols


def create(db, table, cols):
    db.execute("CREATE TABLE %s (%s)" % (table, ", ".join("%s %s" % c for c in cols)))


def insert(db, table, row):
    names = list(row)
    db.execute("INSERT INTO %s (%s) VALUES (%s)" % (table, ", ".join(names), ", ".join("?" * len(names))),
               [row[n] for n in names])


def write_system(path, release):
    db = sqlite3.connect(path)
    create(db, "system_table", [("key", "VARCHAR PRIMARY KEY ON CONFLICT IGNORE"), ("value", "VARCHAR NOT NULL")])
    settings = {"release_version": str(release),
                "connection": json.dumps({"device_id": 42 if release >= 4 else 0, "name": "mac 'one'"},
                                         separators=(",", ":"))}
    if release <= 10:
        settings.update({"ZID": "eu", "service_stop_code": "3"})
    else:
        settings["zid"] = "eu"
    for key, value in settings.items():
        insert(db, "system_table", {"key": key, "value": value})

    conn = [("id", "INTEGER PRIMARY KEY AUTOINCREMENT"), ("device_id", "INTEGER NOT NULL"),
            ("username", "TEXT COLLATE NOCASE DEFAULT ''"), ("token", "TEXT NOT NULL DEFAULT ''"),
            ("proxy_info", "TEXT DEFAULT ''"), ("main_account_id", "VARCHAR NOT NULL"),
            ("account_type", "VARCHAR NOT NULL"), ("login_user", "TEXT DEFAULT ''"), ("email", "TEXT DEFAULT ''")]
    if release >= 4:
        conn.append(("backup_role", "INTEGER NOT NULL DEFAULT 0"))
    create(db, "connection_table", conn)
    insert(db, "connection_table", {"device_id": 42, "main_account_id": "acct", "account_type": "user"})

    cols = policy_columns(release)
    create(db, "policy_table", cols)
    policy = {c: 0 for c, _ in cols}
    policy.update({"id": 1, "name": POLICY_NAME, "platform_type": 2, "custom_volume": "[]",
                   "schedule_content": "{}", "retention_policy": "{}", "timezone": 60})
    for c, decl in cols:
        if "VARCHAR" in decl and c not in policy or (c.endswith("extension") or c == "bandwidth"):
            policy[c] = ""
    if "include_boot_partition" in policy:
        policy["include_boot_partition"] = 1
    insert(db, "policy_table", policy)

    if release <= 2:
        create(db, "backup_restore_event_table",
               [("id", "INTEGER PRIMARY KEY"), ("running_task_id", "INTEGER"), ("policy", "TEXT"),
                ("main_account_id", "TEXT"), ("result_id", "INTEGER"), ("running_task_status", "INTEGER"),
                ("event_type", "INTEGER"), ("next_retry_time", "INTEGER"), ("snapshot_id", "INTEGER"),
                ("version_id", "INTEGER"), ("trigger_type", "INTEGER"), ("trigger_event", "INTEGER")])
        for i in (1, 2):
            insert(db, "backup_restore_event_table", dict(zip(EVENT_COLUMNS, [
                i, 100 + i, json.dumps({"id": 1, "name": POLICY_NAME}), "acct'%s", 5, 1, 2, 1700000000, 9, 10, 1, 0])))
    else:
        create(db, "backup_restore_event_table",
               [("id", "INTEGER PRIMARY KEY ON CONFLICT REPLACE"), ("context", "TEXT DEFAULT ''")])
        insert(db, "backup_restore_event_table", {"id": 1, "context": json.dumps({"id": 1, "running_task_id": 101})})

    if release <= 4:
        create(db, "version_history_table", [("id", "INTEGER PRIMARY KEY"), ("version", "TEXT")])
        insert(db, "version_history_table", {"id": 1, "version": "1.0"})
    if release <= 5:
        create(db, "cbt_table", [("id", "INTEGER PRIMARY KEY"), ("content", "TEXT")])

    snap = [("id", "INTEGER PRIMARY KEY" + (" AUTOINCREMENT" if release >= 7 else "")),
            ("main_account_id", "VARCHAR NOT NULL"), ("version_id", "INTEGER DEFAULT 0"),
            ("create_time", "INTEGER DEFAULT 0"), ("error", "INTEGER DEFAULT 0"), ("status", "VARCHAR NOT NULL"),
            ("content", "TEXT DEFAULT ''")]
    create(db, "snapshot_table", snap)
    for i in (5, 9):
        insert(db, "snapshot_table", {"id": i, "main_account_id": "acct", "status": "done",
                                      "content": SNAPSHOT_CONTENT})

    device = [("id", "INTEGER PRIMARY KEY AUTOINCREMENT")] + [(c, "VARCHAR NOT NULL") for c in DEVICE_BASE]
    if release >= 9:
        device.append(("os_version", "VARCHAR NOT NULL"))
    create(db, "device_table", device)
    row = {c: "x" for c, _ in device[1:]}
    row["os_version" if release >= 9 else "device_name"] = "" if release >= 9 else "x"
    insert(db, "device_table", row)

    if release <= 12:
        create(db, "resume_info_table", [("keep_resume", "INTEGER NOT NULL"), ("running_task_id", "INTEGER NOT NULL"),
                                         ("resume_progress", "TEXT NOT NULL"), ("image_info", "TEXT NOT NULL")])
        insert(db, "resume_info_table", {"keep_resume": 1, "running_task_id": 77, "resume_progress": "50",
                                         "image_info": "{}"})
    else:
        cols = [("keep_resume", "INTEGER NOT NULL"), ("running_task_id", "INTEGER NOT NULL"),
                ("delta_size", "TEXT NOT NULL"), ("transfer_size", "TEXT NOT NULL")]
        if release >= 14:
            cols.append(("total_progress", "REAL NOT NULL"))
        cols.append(("image_info_map", "TEXT NOT NULL"))
        create(db, "resume_info_table", cols)
        row = {"keep_resume": 1, "running_task_id": 77, "delta_size": ZERO_PROGRESS, "transfer_size": ZERO_PROGRESS,
               "image_info_map": IMAGE_MAP}
        if release >= 14:
            row["total_progress"] = 59.0
        insert(db, "resume_info_table", row)
    db.commit()
    db.close()


def write_log(path):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT REPLACE, value VARCHAR DEFAULT '')")
    db.execute("CREATE TABLE log_table (id INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER DEFAULT 0, "
               "event TEXT DEFAULT '', time INTEGER DEFAULT 0)")
    db.execute("INSERT INTO config_table (key, value) VALUES ('release_version', '1')")
    db.execute("INSERT INTO log_table (type, event, time) VALUES (1001, '{}', 1700000000)")
    db.commit()
    db.close()


def write_release(release, folder):
    if not 1 <= release <= 14:
        sys.exit("release must be 1..14")
    for name, writer in (("system-db.sqlite", lambda p: write_system(p, release)), ("log-db.sqlite", write_log)):
        path = os.path.join(folder, name)
        os.close(os.open(path, os.O_CREAT | os.O_WRONLY | os.O_EXCL, 0o600))
        writer(path)


def main():
    args = sys.argv[1:]
    if not args or len(args) % 2:
        sys.exit(__doc__)
    for i in range(0, len(args), 2):
        write_release(int(args[i]), args[i + 1])


if __name__ == "__main__":
    main()
