"""One rig for standing a service up against the loopback broker (tests/sim/).

- `rigs.services`: the service table (one row per service: module, class,
  channel, the settings it reads, what its tests expect), the settings
  builder and the `stand` fixture;
- `rigs.events`: `Events`, the recorder of callbacks, and `wait_for`;
- `rigs.log`: `RecordingLog`, the services' log kept in memory;
- `rigs.trading`, `rigs.account`, `rigs.facade`: what one family's tests add
  (order entry against the trading server, the account query desk, the
  facade's recording services).
"""

from rigs.events import Events, wait_for
from rigs.log import RecordingLog, log_lines, record_logs
from rigs.services import SERVICE, SERVICES, TCP_SERVICES, Service, settings, stand, stand_up

__all__ = ["Events", "wait_for", "RecordingLog", "log_lines", "record_logs", "SERVICE", "SERVICES", "TCP_SERVICES",
           "Service", "settings", "stand", "stand_up"]
