#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Run from anywhere: python3 fuzz/make_corpus.py. Replaces what is there. The
layouts of the inputs are described at the top of each fuzz_<target>.cc.
"""

import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

POSE = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n"
MATRIX = "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n"
MOVED = "0 1 0 0\n-1 0 0 0\n0 0 1 0\n10 -20 30.5 1\n"


def point(i):
    return f"{i * 0.5:.6f} {-i * 0.25:.6f} {i + 1:.6f} 0.{i % 10}00000 {i % 256} {i * 7 % 256} {i * 13 % 256}\n"


def scan(first, second, matrix=MATRIX, eol="\n", start=0):
    text = f"{first}\n{second}\n{POSE}{matrix}"
    text += "".join(point(start + i) for i in range(first * second))
    return text.replace("\n", eol)


# PTX inputs, valid and broken, shared by the targets that read whole files.
PTX = {
    "scan_1x1": scan(1, 1),
    "scan_2x3": scan(2, 3),
    "scan_3x2_moved": scan(3, 2, MOVED),
    "scan_2x3_crlf": scan(2, 3, eol="\r\n"),
    "two_scans": scan(2, 2) + scan(1, 3, MOVED, start=4),
    "comments": "#made by hand\n2\n#between the counts\n1\n" + POSE + "#in the matrix\n" + MATRIX
    + "#point\n" + point(0) + "#\r\n" + point(1),
    "no_final_line_feed": scan(1, 2).rstrip("\n"),
    "trailing_blank_lines": scan(1, 1) + "\n  \n\t\r\n\n",
    "text_after_blank_line": scan(1, 1) + "\n\nmore text\n",
    "empty": "",
    "blank_only": " \n\t\n\r\n",
    "missing_point_line": scan(2, 2)[: -len(point(3))],
    "cut_mid_line": scan(2, 2)[:-7],
    "missing_second_count": "3\n",
    "empty_second_count": "3\n\n3\n" + POSE + MATRIX + point(0),
    "junk_before_counts": "junk\n0\n1 2\n-4\n2147483648\n1\n  001\t\n" + POSE + MATRIX + point(0),
    "huge_counts": "2147483647\n2147483647\n" + POSE + MATRIX + point(0) + point(1),
    "pose_with_text": "1\n1\n0 0 0\nabc\n" + POSE[6:] + MATRIX + point(0),
    "matrix_three_numbers": "1\n1\n" + POSE + "1 0 0 0\n0 1 0 0\n0 0 1\n0 0 0 1\n" + point(0),
    "matrix_missing": "1\n1\n" + POSE + "1 0 0 0\n",
    "matrix_inf": "1\n1\n" + POSE + "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1e400\n" + point(0),
    "odd_point_lines": "2\n3\n" + POSE + MATRIX + "1e400 2 3 0.5 1 2 3\n-0 -0 -0 -0 -0 -0 -0\n"
    "+1 +2 +3 +4 +5 +6 +7\n1.5.3 2 3 4 5 6\n1 2 3 0.5 300 -1 32768\n1 2\n",
    "nul_and_cr": "1\n2\n" + POSE + MATRIX + "1 2\x00 3 4 5 6 7\nx\ry\r\r\n",
    "long_lines": "2\n2\n" + POSE + MATRIX + "9" * 300 + " 1 2 3 4 5 6\n" + point(1)
    + "#" + "c" * 250 + "\n" + " " * 200 + point(2) + point(3),
    "sixty_points": scan(6, 10),
}

ZERO = "0 0 0 0.5 1 2 3\n"

# Scans with zero points (no return), for the conversion that leaves them out:
# signed and written-out zeros, zeros carried from the line before or from the
# scan before, counts that shrink below the grid's digits, cut scans.
ZERO_PTX = {
    "zero_points": "4\n3\n" + POSE + MOVED + point(1) + ZERO + "-0 -0 -0 -0 -0 -0 -0\n"
    + point(2) + "0.000 +0 0e99 0.25 9 9 9\n" + point(3) + "-0.0 0 -0e-3 1 2 3 4\n" + point(4)
    + point(5) + ZERO + point(6) + point(7),
    "zero_carried": "2\n4\n" + POSE + MATRIX + ZERO + "\n" + "0 0\n" + "abc\n" + "1 2\n"
    + "0 0 0\n" + "0\n" + "x 1 2 3\n",
    "zero_across_scans": scan(1, 2) + ZERO + "1\n1\n" + POSE + MATRIX + "\n" + "1\n1\n" + POSE
    + MATRIX + "0 0 1 0.5 1 1 1\n",
    "zero_cut_scan": "2\n5\n" + POSE + MATRIX + ZERO + point(1) + ZERO + point(2) + ZERO,
    "zero_cut_after_point": "5\n2\n" + POSE + MATRIX + ZERO + point(3) + "0 0 0 0.5",
    "zero_all": "10\n10\n" + POSE + MOVED + ZERO * 100,
    "zero_huge_grid": "2147483647\n1\n" + POSE + MATRIX + ZERO + point(1),
    "zero_empty_grid": "0\n7\n" + POSE + MATRIX + scan(1, 1),
    "near_zero_and_wide": "2\n3\n" + POSE + MATRIX + "1e-50 0 0 0.5 1 2 3\n"
    "0 4.9e-324 0 0.5 1 2 3\n0 0 -1e-46 1e-46 1 2 3\n3e38 -3.5e38 1e39 -1e300 1 2 3\n"
    "1.17549435e-38 -1.4e-45 16777217 2e-40 1 2 3\n123456.5 0.0001 1e-5 999999.5 1 2 3\n",
}


def intensity_point(i):
    return " ".join(point(i).split()[:4]) + "\n"


# Scans of a scanner without a camera: lines of x, y, z and intensity, the
# colours carried over from an earlier line that had them, or zero.
COLOURLESS_PTX = {
    "intensity_only": "3\n2\n" + POSE + MOVED + "".join(intensity_point(i) for i in range(6)),
    "intensity_and_colour": "2\n4\n" + POSE + MATRIX + intensity_point(1) + point(2)
    + intensity_point(3) + "0 0 0 0.500000\r\n" + point(4) + "\t" + intensity_point(5).rstrip()
    + " \r\n" + "1.5 -2 3\n" + intensity_point(6),
}

# read_count 3, next_line 0, skip_blank_rest 2, read_matrix_lines 4,
# pass_lines 5 (dropped), 6 (copied), 7 (every second to fourth kept); the
# bits above the kind count lines for pass_lines.


def op(kind, count=0):
    return kind | count << 3


HEADER_OPS = bytes([op(3), op(3), op(0), op(0), op(0), op(0), op(4)])
READ_OPS = [
    HEADER_OPS + bytes([op(6, 23), op(2), op(3)]),
    HEADER_OPS + bytes([op(7, 5), op(5, 2), op(0), op(2)]),
    bytes([op(0), op(1), op(2), op(6, 1), op(7, 30), op(3), op(4), op(5, 25)]),
    bytes([op(2), op(3), op(0), op(6, 3)]),
]
# (reader set-up, writer buffer index 0 to 7)
READ_SETUPS = [(0x00, 2), (0xC5, 0), (0x5F, 7), (0x20, 3), (0x81, 1)]


def ptx_read_inputs():
    inputs = {}
    for n, (name, text) in enumerate(PTX.items()):
        ops = READ_OPS[n % len(READ_OPS)]
        setup, sink = READ_SETUPS[n % len(READ_SETUPS)]
        inputs[name] = bytes([setup, len(ops) | sink << 5]) + ops + text.encode("latin-1")
    inputs["count_lines"] = bytes([0x00, 0x03, op(3), op(3), op(3)]) + b"0\n 12 \n\t7\t\n0001\n"
    inputs["no_header_bytes"] = b"1"
    return inputs


# (values, buffers): factors or skips for rows and columns, buffer sizes.
THIN_SETUPS = [(0x00, 0x00), (0x12, 0x45), (0x23, 0x8A), (0xB3, 0xC0), (0x97, 0x3F), (0x7E, 0x21),
               (0x6D, 0x10)]


def thin_inputs():
    inputs = {}
    for n, (name, text) in enumerate(PTX.items()):
        values, buffers = THIN_SETUPS[n % len(THIN_SETUPS)]
        inputs[name] = bytes([values, buffers]) + text.encode("latin-1")
    return inputs


NUMBER_WORDS = {
    "zero": "0",
    "minus_zero": "-0",
    "plain": "-1.609801",
    "signs_and_points": "+.5e-3 5. -.5",
    "overflow": "1e400",
    "underflow": "-1e-400",
    "denormal_min": "4.9406564584124654e-324",
    "halfway": "0.100000000000000012490009027033011079765856266021728515625",
    "many_digits": "1234567890123456789012345678901234567890",
    "two_points": "1.5.3",
    "exponent_without_digits": "1e+ 2",
    "hex": "0x1p3",
    "words": "inf nan -infinity",
    "shorts": "32767 -32768 32768 -32769 99999999999999999999",
    "spaces": " \t\n\v\f\r 12",
    "nul_inside": "1 2\x003",
    "high_bytes": "\xa01 1\x80",
    "point_line": "0.929419 0.000000 -1.609801 0.316248 93 155 0",
    "point_line_short": "1 2 3 4 5 6 7",
    "point_line_long": "-12.345678 -12.345678 -12.345678 0.123456 255 255 255 and the rest",
    "point_line_widest": "123456789012345 -.123456789012345 12345678.1234567 1234567.12345678 1 2 3",
    "point_line_colours": "1 2 3 4 1111  2222  333",
    "point_line_signed_colours": "1 2 3 4 -255 +255 -0",
    "point_line_cut": "1 2 3 0.5 10 20",
    "point_line_bad_colour": "1 2 3 0.5 10.5 20 30",
    "point_line_crlf": "1 2 3 4 5 6 7\r",
    "point_line_mixed_space": "\v1\f2\r3\n4\t5 6 7",
    "point_line_sixteen_digits": "1234567890123456 2 3 4 5 6 7",
    "point_line_intensity": "0.929419 0.000000 -1.609801 0.316248",
    "point_line_intensity_crlf": "-12.345678 -12.345678 -12.345678 0.123456\r",
    "point_line_position": "-1.5 +2.25 .5",
    "long_zeros": "0." + "0" * 400 + "1e400",
}

PARAMS = {
    "thin_factors": ["-in", "a.ptx", "-rf", "0.5", "-cf", "0.5"],
    "thin_skips": ["-in", "a.ptx", "b.ptx", "c", "-rs", "2", "-cs", "3"],
    "thin_negative_skip": ["-in", "f.g.h", "d.ptx", "e.PTX", "dir.ptx", "none.ptx", "-rs", "-1",
                           "-cs", "1"],
    "thin_zero_factor": ["-rf", "0", "-cf", "1", "-in", "a.ptx"],
    "thin_factor_out_of_range": ["-in", "b.ptx", "-rf", "1.5", "-cf", "0.5"],
    "thin_words_for_numbers": ["x", "-in", "a.ptx", "-rf", "nan", "-cf", "inf"],
    "thin_one_factor": ["-in", "a.ptx", "-rf", "0.5", "-rs", "2"],
    "conv_transform": ["-in", "b.ptx", "-transf"],
    "conv_many": ["-in", "a.ptx", "b.ptx", "c", "d.ptx", "e.PTX", "f.g.h", "-transf"],
    "conv_modes": ["-nozero", "-in", "b.ptx", "c", "f.g.h", "-binary", "-transf"],
    "conv_binary_twice": ["-binary", "-in", "a.ptx", "d.ptx", "-binary", "-nozero"],
    "help": ["-h"],
    "help_after_inputs": ["-in", "a.ptx", "-h"],
    "inputs_only": ["-in"],
    "no_inputs": ["-rs", "2", "-cs", "2"],
    "directories": ["-in", ".", "..", "", "dir.ptx", "-rs", "1", "-cs", "1"],
    "slashes_dropped": ["-in", "../a.ptx", "/b.ptx", "-rs", "1", "-cs", "1"],
    "value_flag_last": ["-in", "a.ptx", "-rs", "2", "-cs"],
    "parser_kinds": ["-i", "7", "-i2", "2.5", "-f", "-0.5", "-c", "xyz", "-s", "word", "-n", "-x",
                     "1", "", "-in", "c"],
}


def write_all():
    targets = {
        "fuzz_ptx_read": ptx_read_inputs(),
        "fuzz_number_read": {name: text.encode("latin-1") for name, text in NUMBER_WORDS.items()},
        "fuzz_thin_scan": thin_inputs(),
        "fuzz_convert": {name: text.encode("latin-1")
                         for name, text in {**PTX, **ZERO_PTX, **COLOURLESS_PTX}.items()},
        "fuzz_rangeinfo": {name: text.encode("latin-1")
                           for name, text in {**PTX, **ZERO_PTX, **COLOURLESS_PTX}.items()},
        "fuzz_params": {name: b"\0".join(w.encode() for w in words)
                        for name, words in PARAMS.items()},
    }
    # The empty input is the empty argument vector.
    targets["fuzz_params"]["no_arguments"] = b""
    for target, inputs in targets.items():
        folder = CORPUS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, content in inputs.items():
            (folder / name).write_bytes(content)
        print(f"{target}: {len(inputs)} inputs")


if __name__ == "__main__":
    write_all()
