"""The services' background log kept in memory, so that tests read its lines
(and, with a journal, their order among the reports).  The real log is
tested on its own."""

import threading

__all__ = ["RecordingLog", "record_logs", "log_lines"]


class RecordingLog:
    """Stands in for the background log: `lines` in order, `closed` counts the
    calls of close().  With a `journal` (an Events), every line is recorded
    there too, as a call of "log"."""

    def __init__(self, folder, log_file_name="log.txt", *, journal=None):
        self.folder, self.log_file_name = folder, log_file_name
        self.lines, self.closed = [], 0
        self._journal = journal
        self._lock = threading.Lock()

    @property
    def file(self):
        return self.log_file_name

    def log(self, line):
        with self._lock:
            self.lines.append(line)
            if self._journal is not None:
                self._journal.record("log", line)

    def close(self):
        self.closed += 1


def record_logs(monkeypatch, module, journal=None):
    """Makes `module` build RecordingLogs in place of its background log;
    returns the list of the logs made, in order."""
    made = []

    def make(*args, **kw):
        log = RecordingLog(*args, journal=journal, **kw)
        made.append(log)
        return log

    monkeypatch.setattr(module, "BackgroundLogger", make)
    return made


def log_lines(logs):
    return [line for log in logs for line in log.lines]
