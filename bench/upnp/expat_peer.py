#!/usr/bin/env python3
"""The peer of bench_upnp: reads a DIDL-Lite file with python's expat binding,
collecting the same element texts and attributes as the C++ parser, and
prints the best time of the given number of runs in seconds and the number of
items found."""
import sys
import time
import xml.parsers.expat

WANTED = {"title", "class", "res", "creator", "album"}


def parse(data):
    items = []
    stack = []
    state = {"item": None, "text": []}

    def local(name):
        return name.rsplit(":", 1)[-1]

    def start(name, attributes):
        name = local(name)
        stack.append(name)
        if len(stack) == 2 and name == "item":
            state["item"] = {}
        elif len(stack) == 3 and state["item"] is not None and name in WANTED:
            state["text"] = []
            if name == "res":
                state["item"]["protocolInfo"] = attributes.get("protocolInfo", "")

    def end(name):
        name = local(name)
        if len(stack) == 3 and state["item"] is not None and name in WANTED:
            state["item"][name] = "".join(state["text"])
        elif len(stack) == 2 and name == "item":
            items.append(state["item"])
            state["item"] = None
        stack.pop()

    def characters(text):
        if len(stack) == 3 and state["item"] is not None and stack[-1] in WANTED:
            state["text"].append(text)

    parser = xml.parsers.expat.ParserCreate()
    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = characters
    parser.Parse(data, True)
    return items


def main():
    path, runs = sys.argv[1], int(sys.argv[2])
    with open(path, "rb") as f:
        data = f.read()
    best = None
    count = 0
    for _ in range(runs):
        start = time.perf_counter()
        count = len(parse(data))
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    print(f"{best:.6f} {count}")


if __name__ == "__main__":
    main()
