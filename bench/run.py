"""Benchmarks: prints figures and writes bench/results.json; never fails on time."""
import json
import pathlib

results = {}
print("no benchmarks yet")
pathlib.Path(__file__).with_name("results.json").write_text(json.dumps(results, indent=2) + "\n")
