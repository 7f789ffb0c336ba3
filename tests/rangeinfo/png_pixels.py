#!/usr/bin/env python3
"""Decodes a PNG file with Pillow and prints its size and pixels as text.

usage: png_pixels.py FILE

Output: "WIDTH HEIGHT MODE", then one line per image row from the top, each
pixel as six hexadecimal digits (red, green, blue). The tests of rangeinfo
compare these with the pixels they expect, so the pictures are read by a
decoder other than the library that wrote them.
"""
import sys

from PIL import Image


def main():
    with Image.open(sys.argv[1]) as image:
        image.load()
        print(image.width, image.height, image.mode)
        rgb = image.convert("RGB")
        data = rgb.tobytes()
        row_bytes = 3 * image.width
        for y in range(image.height):
            row = data[y * row_bytes:(y + 1) * row_bytes]
            print(" ".join(row[i:i + 3].hex() for i in range(0, len(row), 3)))


if __name__ == "__main__":
    main()
