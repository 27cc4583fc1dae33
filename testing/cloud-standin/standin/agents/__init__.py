"""The services the stand-in plays. Each module lists its ROUTES as
(method or None for any, path regex, handler(state, request, match) -> Reply, signed);
signed routes refuse requests without a valid signature and date. Add a service by
adding a module here and to AGENTS."""

from . import backup_service, echo, object_store
from . import dedup_backup, dedup_restore, key_service, quota_service
from . import backup_task, daemon_api, pod_controller

AGENTS = [backup_service, object_store, echo]
AGENTS += [backup_task, dedup_backup, dedup_restore, key_service, quota_service, daemon_api, pod_controller]
