# The datasets that a change at one dataset reaches over a workspace's connections, in the order
# a depth-first walk with an explicit stack first reaches them.
#
# Input: a file with one JSON object per line, {"connections": [{"id", "from", "to", "kind"}],
# "start": id}. Output: one line per input line, the reached dataset ids separated by spaces.
import json
import sys


def edges(connections):
    out = []
    for c in sorted(connections, key=lambda c: c["id"]):
        out.append((c["from"], c["to"]))
        if c["kind"] == "oneToOne":
            out.append((c["to"], c["from"]))
    return out


def reach(connections, start):
    all_edges = edges(connections)
    visited = {start}
    stack = [start]
    result = []
    while stack:
        cur = stack.pop()
        for source, target in all_edges:
            if source == cur and target not in visited:
                visited.add(target)
                result.append(target)
                stack.append(target)
    return result


with open(sys.argv[1]) as lines:
    for line in lines:
        case = json.loads(line)
        print(" ".join(str(d) for d in reach(case["connections"], case["start"])))
