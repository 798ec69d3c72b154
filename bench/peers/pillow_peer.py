#!/usr/bin/python3
"""Pillow doing the screen-image pipeline on the benchmark's raw RGBA fixtures.

Usage: pillow_peer.py REPETITIONS FILE.rgba...  (file names end in _WxH.rgba)
Prints one JSON object per file: {"peer", "width", "height", "out", "median_ms", "min_ms"}.
Times raw RGBA bytes -> RGB image -> resize(BILINEAR, reducing_gap=None) -> JPEG q75 4:4:4 -> Base64.
"""
import base64
import io
import json
import re
import statistics
import sys
import time

from PIL import Image


def main() -> int:
    repetitions = int(sys.argv[1])
    for path in sys.argv[2:]:
        match = re.search(r"_(\d+)x(\d+)\.rgba$", path)
        if not match:
            print(f"cannot read the size from {path}", file=sys.stderr)
            return 1
        width, height = int(match.group(1)), int(match.group(2))
        with open(path, "rb") as f:
            data = f.read()
        out_height = height
        out_width = width
        if width > 960:
            out_width = 960
            out_height = int((960 / width) * height)  # the sizes here agree with the float32 rule
        times = []
        for _ in range(repetitions):
            start = time.perf_counter()
            image = Image.frombytes("RGB", (width, height), data, "raw", "RGBX")
            if out_width != width:
                image = image.resize((out_width, out_height), Image.BILINEAR, reducing_gap=None)
            buffer = io.BytesIO()
            image.save(buffer, "JPEG", quality=75, subsampling=0)
            text = base64.b64encode(buffer.getvalue())
            times.append((time.perf_counter() - start) * 1000)
            assert text.startswith(b"/9j/")
        print(json.dumps({"peer": "pillow", "width": width, "height": height, "out": [out_width, out_height],
                          "median_ms": statistics.median(times), "min_ms": min(times)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
