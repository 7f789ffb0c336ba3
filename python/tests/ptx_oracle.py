"""An independent reading of PTX files, to hold the module's arrays to.

Written from the format's rules alone, in plain Python: lines split at line
feeds, numbers read the way C++'s formatted extraction reads them (the text
it takes, then Python's float() or int() on that text), values a line does
not supply carried from the line before. Slow, and meant for small files.
"""

import re

import numpy as np

SPACE = b" \t\n\v\f\r"
DIGITS = b"0123456789"


def real_text(line, pos):
    """The text formatted extraction takes for a real number from pos: a
    sign, digits with one decimal point, and an exponent (with its sign and
    digits) only after a digit."""
    start = pos
    n = len(line)
    if pos < n and line[pos] in b"+-":
        pos += 1
    digits = False
    while pos < n and line[pos] in DIGITS:
        pos, digits = pos + 1, True
    if pos < n and line[pos] == ord("."):
        pos += 1
        while pos < n and line[pos] in DIGITS:
            pos, digits = pos + 1, True
    if digits and pos < n and line[pos] in b"eE":
        pos += 1
        if pos < n and line[pos] in b"+-":
            pos += 1
        while pos < n and line[pos] in DIGITS:
            pos += 1
    return line[start:pos]


def integer_text(line, pos):
    start = pos
    if pos < len(line) and line[pos] in b"+-":
        pos += 1
    while pos < len(line) and line[pos] in DIGITS:
        pos += 1
    return line[start:pos]


class Cursor:
    """One line, read number after number as a string stream would."""

    def __init__(self, line):
        self.line = line
        self.pos = 0
        self.failed = False

    def _token(self, take):
        while self.pos < len(self.line) and self.line[self.pos] in SPACE:
            self.pos += 1
        text = take(self.line, self.pos)
        self.pos += len(text)
        return text

    def real(self, single=False):
        """The next real number, or None (and every later read fails)."""
        if self.failed:
            return None
        text = self._token(real_text)
        try:
            value = float(text)
        except ValueError:
            value = None
        # Out of range fails; single precision's range is float32's.
        if value is not None and single:
            with np.errstate(over="ignore"):
                value = float(np.float32(value))
        if value is not None and np.isinf(value):
            value = None
        if value is None:
            self.failed = True
        return value

    def short(self):
        if self.failed:
            return None
        text = self._token(integer_text)
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is not None and not -32768 <= value <= 32767:
            value = None
        if value is None:
            self.failed = True
        return value


class Lines:
    """The lines of a file as the readers give them: '#' lines passed over,
    a carriage return before a line feed dropped, at_end once the last
    line has been given."""

    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.at_end = False
        self.exhausted = False

    def next(self):
        while True:
            if self.pos >= len(self.data):
                self.at_end = True
                self.exhausted = True
                return b""
            feed = self.data.find(b"\n", self.pos)
            if feed < 0:
                line = self.data[self.pos:]
                self.pos = len(self.data)
                self.at_end = True
            else:
                line = self.data[self.pos:feed]
                self.pos = feed + 1
                if line.endswith(b"\r"):
                    line = line[:-1]
            if not line.startswith(b"#"):
                return line


def parse_count(line):
    token = line.strip(b"\n \t")
    if not token or not token.isdigit():
        return -1
    value = int(token)
    return value if value <= 2147483647 else -1


def read_count(lines):
    while True:
        line = lines.next()
        if not line:
            return -1
        value = parse_count(line)
        if value > 0:
            return value
        if lines.at_end:
            return -1


def pose_line(line):
    """The three doubles of a pose line, or None when it is not one (three
    single-precision numbers first)."""
    single = Cursor(line)
    floats = [single.real(single=True) for _ in range(3)]
    if single.failed:
        return None
    double = Cursor(line)
    values = [double.real() for _ in range(3)]
    return floats if double.failed else values


class Scan:
    def __init__(self, index, columns, rows):
        self.index = index
        self.columns = columns
        self.rows = rows
        self.position = None
        self.axes = []
        self.matrix = []
        self.points = []  # per line: (x, y, z, intensity, r, g, b, supplied)


def read_file(data, point_limit=200_000):
    """The scans of a file, and how it ended: "end", or the missing group of
    a broken header ("no_columns", "no_rows", "no_pose", "no_matrix").
    Only the first point_limit point lines of a scan are kept."""
    lines = Lines(data)
    scans = []
    carried = [0.0, 0.0, 0.0, 0.0, 0, 0, 0]
    while True:
        columns = read_count(lines)
        if lines.at_end or columns < 0:
            return scans, "end" if scans else "no_columns"
        rows = read_count(lines)
        if rows < 0:
            return scans, "end" if scans else "no_rows"
        scan = Scan(len(scans), columns, rows)
        for i in range(4):
            values = pose_line(lines.next())
            if values is None:
                return scans, "end" if scans else "no_pose"
            if i == 0:
                scan.position = values
            else:
                scan.axes.append(values)
        for i in range(4):
            cursor = Cursor(lines.next())
            row = [cursor.real() for _ in range(4)]
            if cursor.failed:
                return scans, "end" if scans else "no_matrix"
            scan.matrix.append(row)
        scan.read = 0
        for _ in range(columns * rows):
            line = lines.next()
            if lines.exhausted:
                break
            cursor = Cursor(line)
            supplied = 0
            for k in range(7):
                value = cursor.real() if k < 4 else cursor.short()
                if value is None:
                    break
                carried[k] = value
                supplied += 1
            if scan.read < point_limit:
                scan.points.append(tuple(carried) + (supplied,))
            scan.read += 1
        scans.append(scan)
        if scan.read < columns * rows or lines.at_end:
            return scans, "end"


def expected_arrays(scan):
    """The arrays of the module's Scan for the kept point lines, flat."""
    n = len(scan.points)
    xyz = np.zeros((n, 3))
    intensity = np.zeros(n)
    rgb = np.zeros((n, 3), dtype=np.uint8)
    valid = np.zeros(n, dtype=bool)
    for k, (x, y, z, i, r, g, b, _) in enumerate(scan.points):
        xyz[k] = (x, y, z)
        intensity[k] = i
        rgb[k] = (r & 0xFF, g & 0xFF, b & 0xFF)
        valid[k] = not (x == 0.0 and y == 0.0 and z == 0.0)
    has_colour = any(p[7] == 7 for p in scan.points)
    return xyz, intensity, rgb, valid, has_colour
