#!/usr/bin/python3
"""Reads a Prometheus text exposition on standard input with the prometheus_client
parser and writes its samples as one JSON list: [{"name", "labels", "value"}, ...].
A malformed exposition makes the parser fail, and this script with it (exit status 1)."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

samples = []
for family in text_string_to_metric_families(sys.stdin.read()):
    for s in family.samples:
        samples.append({"family": family.name, "type": family.type, "name": s.name,
                        "labels": s.labels, "value": s.value})
json.dump(samples, sys.stdout)
