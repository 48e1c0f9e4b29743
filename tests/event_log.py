"""Reading the propagators' JSON Lines event logs, one parsed record a line."""
import json


def events(path, kind=None):
    """Every record in the log at path, in order; only those of one event kind when given."""
    records = [json.loads(line) for line in path.read_text().splitlines()]
    return records if kind is None else [r for r in records if r["event"] == kind]


def last_event(path):
    """The log's final record (a run's closing engine_phases record)."""
    return events(path)[-1]
