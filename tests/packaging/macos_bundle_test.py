#!/usr/bin/env python3
"""Checks what the macOS bundle is made of, on any OS: the Info.plist that CMake configured
(argument 1) against the identity the operating system sees (argument 2: the version), and the
committed icon set that iconutil turns into icon.icns (argument 3: its folder)."""

import plistlib
import struct
import sys
from pathlib import Path

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def check_plist(path, version):
    with open(path, "rb") as file:
        plist = plistlib.load(file)  # raises on a malformed file
    expected = {
        "CFBundleIdentifier": "com.lumedrix.desktop",
        "CFBundleName": "Lumedrix",
        "CFBundleExecutable": "lumedrix",
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "CFBundleIconFile": "icon.icns",
    }
    for key, value in expected.items():
        check(plist.get(key) == value, f"{key} is {plist.get(key)!r}, not {value!r}")
    schemes = [s for url in plist.get("CFBundleURLTypes", []) for s in url.get("CFBundleURLSchemes", [])]
    check(schemes == ["corvelleapp"], f"URL schemes are {schemes!r}")
    # Without these texts macOS ends the program the moment the page asks for the device.
    for key in ("NSCameraUsageDescription", "NSMicrophoneUsageDescription"):
        text = plist.get(key, "")
        check(isinstance(text, str) and len(text) > 20, f"{key} is missing or empty")
    leftovers = [key for key, value in plist.items() if isinstance(value, str) and "@" in value]
    check(not leftovers, f"unconfigured placeholders in {leftovers}")


def png_size(path):
    data = path.read_bytes()[:24]
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


def check_iconset(folder):
    # iconutil refuses a set whose names and pixel sizes disagree.
    names = set()
    for points in (16, 32, 128, 256, 512):
        for scale in (1, 2):
            name = f"icon_{points}x{points}{'@2x' if scale == 2 else ''}.png"
            names.add(name)
            path = folder / name
            size = png_size(path) if path.exists() else None
            check(size == (points * scale, points * scale), f"{name} is {size}, not {points * scale} px square")
    extra = sorted(p.name for p in folder.iterdir() if p.name not in names)
    check(not extra, f"unexpected files in the icon set: {extra}")


def main():
    plist, version, iconset = sys.argv[1:4]
    check_plist(plist, version)
    check_iconset(Path(iconset))
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
