#!/usr/bin/env python3
"""Writes wave.json: the Lottie player's own animation, a row of dots rising and falling in a
wave across the 72 x 16 front display. The whole row sits on the slot "wave_offset" (a position),
which the player moves with Up and Down. Run it again after a change and check in what it wrote."""
import json
import math
import os

W, H, FRAMES, STEP, DOTS = 72, 16, 60, 5, 9


def dot(i):
    x = 4 + i * 8
    keys = []
    for t in range(0, FRAMES + 1, STEP):
        y = H / 2 + 4 * math.sin(2 * math.pi * (t / FRAMES + i / DOTS))
        keys.append({"t": t, "s": [x, round(y, 2)], "i": {"x": [1], "y": [1]}, "o": {"x": [0], "y": [0]}})
    hue = i / DOTS
    colour = [round(0.5 + 0.5 * math.cos(2 * math.pi * (hue + k / 3)), 3) for k in range(3)] + [1]
    return {
        "ty": "gr", "nm": "dot %d" % i,
        "it": [
            {"ty": "el", "p": {"a": 1, "k": keys}, "s": {"a": 0, "k": [5, 5]}},
            {"ty": "fl", "c": {"a": 0, "k": colour}, "o": {"a": 0, "k": 100}},
            {"ty": "tr", "p": {"a": 0, "k": [0, 0]}, "a": {"a": 0, "k": [0, 0]}, "s": {"a": 0, "k": [100, 100]},
             "r": {"a": 0, "k": 0}, "o": {"a": 0, "k": 100}},
        ],
    }


doc = {
    "v": "5.7.0", "fr": 30, "ip": 0, "op": FRAMES, "w": W, "h": H, "nm": "wave",
    "layers": [{
        "ty": 4, "ind": 1, "ip": 0, "op": FRAMES, "st": 0, "nm": "dots",
        "ks": {"o": {"a": 0, "k": 100}, "r": {"a": 0, "k": 0}, "p": {"sid": "wave_offset"},
               "a": {"a": 0, "k": [0, 0, 0]}, "s": {"a": 0, "k": [100, 100, 100]}},
        "shapes": [dot(i) for i in range(DOTS)],
    }],
    "slots": {"wave_offset": {"p": {"a": 0, "k": [0, 0]}}},
}

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "wave.json"), "w") as f:
    json.dump(doc, f, separators=(",", ":"))
    f.write("\n")
