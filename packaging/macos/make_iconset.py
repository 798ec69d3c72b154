#!/usr/bin/python3
"""Draws the application icon into icon.iconset/, the folder iconutil turns into the bundle's .icns.

The PNGs are committed; run this again (Debian's python3-pil) only when the icon changes.
The drawing is the same as packaging/icon-128.png: a blue rounded square with a white "L",
given here on that icon's 128-unit grid.
"""

from pathlib import Path

from PIL import Image, ImageDraw

GRID = 128
BLUE = (37, 99, 235, 255)
WHITE = (255, 255, 255, 255)
SQUARE = (8, 8, 120, 120)
CORNER_RADIUS = 24
L_STEM = (40, 32, 56, 96)
L_FOOT = (40, 80, 88, 96)
# Drawn this many times larger, then scaled down: Pillow's shapes have no anti-aliasing.
SUPERSAMPLE = 8
# Points and scales of a complete macOS icon set.
POINTS = (16, 32, 128, 256, 512)


def draw(pixels: int) -> Image.Image:
    big = pixels * SUPERSAMPLE
    unit = big / GRID

    def scaled(box):
        return tuple(round(v * unit) for v in box)

    image = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    pen = ImageDraw.Draw(image)
    # Pillow's boxes include their last row and column; the grid's do not.
    for box, colour in ((SQUARE, BLUE), (L_STEM, WHITE), (L_FOOT, WHITE)):
        left, top, right, bottom = scaled(box)
        inside = (left, top, right - 1, bottom - 1)
        if box is SQUARE:
            pen.rounded_rectangle(inside, radius=round(CORNER_RADIUS * unit), fill=colour)
        else:
            pen.rectangle(inside, fill=colour)
    return image.resize((pixels, pixels), Image.LANCZOS)


def main() -> None:
    out = Path(__file__).resolve().parent / "icon.iconset"
    out.mkdir(exist_ok=True)
    for points in POINTS:
        for scale in (1, 2):
            suffix = "@2x" if scale == 2 else ""
            draw(points * scale).save(out / f"icon_{points}x{points}{suffix}.png", optimize=True)


if __name__ == "__main__":
    main()
